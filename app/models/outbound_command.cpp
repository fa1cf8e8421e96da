#include "app/models/outbound_command.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace tumbix {

std::optional<OutboundCommand::CodingKeys> OutboundCommand::codingKey(std::string_view text) {
  for (std::size_t i = 0; i < codingKeyNames.size(); ++i) {
    if (codingKeyNames[i] == text) return static_cast<CodingKeys>(i);
  }
  return std::nullopt;
}

std::optional<std::string> OutboundCommand::encode() const {
  nlohmann::json object = nlohmann::json::object();
  object["cmd"] = cmd;
  if (value) {
    // The JSON writer would turn NaN and infinities into null; such a command is not sent.
    if (!std::isfinite(*value)) return std::nullopt;
    object["value"] = *value;
  }
  // Shortest round-trip digits, so the daemon reads back the same double.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tumbix
