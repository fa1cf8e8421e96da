#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tumbix {

// One message from the daemon, as decoded from one line.
struct InboundEvent {
  std::string type;
  std::optional<std::string> action;
  std::optional<double> amplitude;
  std::optional<std::string> message;

  // The JSON keys, in field order; a key matches only its exact text.
  enum class CodingKeys { type, action, amplitude, message };
  static constexpr std::array<std::string_view, 4> codingKeyNames{"type", "action", "amplitude", "message"};
  static std::optional<CodingKeys> codingKey(std::string_view text);

  // One line, without its line feed: exactly one JSON object (white space around it
  // allowed) with a string "type"; "action" and "message" strings, "amplitude" a
  // number, each optional and absent when null. nullopt when the line does not decode.
  static std::optional<InboundEvent> decode(std::string_view line);

  bool operator==(const InboundEvent&) const = default;
};

}  // namespace tumbix
