#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tumbix {

// One command to the daemon.
struct OutboundCommand {
  std::string cmd;
  std::optional<double> value;

  enum class CodingKeys { cmd, value };
  static constexpr std::array<std::string_view, 2> codingKeyNames{"cmd", "value"};
  static std::optional<CodingKeys> codingKey(std::string_view text);

  // Compact JSON without a line feed: "cmd" always, "value" only when present.
  // nullopt when the value is not a finite number.
  std::optional<std::string> encode() const;

  bool operator==(const OutboundCommand&) const = default;
};

}  // namespace tumbix
