#include "app/models/inbound_event.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace tumbix {

std::optional<InboundEvent::CodingKeys> InboundEvent::codingKey(std::string_view text) {
  for (std::size_t i = 0; i < codingKeyNames.size(); ++i) {
    if (codingKeyNames[i] == text) return static_cast<CodingKeys>(i);
  }
  return std::nullopt;
}

namespace {

using nlohmann::json;

// Missing and null both leave a field absent; any other kind than the wanted one
// fails the whole line.
bool optionalString(const json& object, std::string_view key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<InboundEvent> InboundEvent::decode(std::string_view line) {
  // The parser takes a NUL byte for the end of its input, which would let anything after
  // it pass; no JSON text holds one, so such a line is not one JSON value.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  // Strict: one value only, valid UTF-8, no comments; no exception on bad input.
  const json value = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;

  InboundEvent event;
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return std::nullopt;
  event.type = type->get<std::string>();
  if (!optionalString(value, "action", event.action)) return std::nullopt;
  if (!optionalString(value, "message", event.message)) return std::nullopt;

  const auto amplitude = value.find("amplitude");
  if (amplitude != value.end() && !amplitude->is_null()) {
    if (!amplitude->is_number()) return std::nullopt;
    const double a = amplitude->get<double>();
    // A number beyond a double's range is not a value this app can hold.
    if (!std::isfinite(a)) return std::nullopt;
    event.amplitude = a;
  }
  return event;
}

}  // namespace tumbix
