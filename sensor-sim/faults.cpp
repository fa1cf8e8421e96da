#include "sensor-sim/faults.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace tumbixsim {

namespace {

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Whole text, digits only in the given base.
template <class T>
std::optional<T> whole(std::string_view s, int base) {
  T v{};  // set only on success; zeroed so that GCC at -Os sees no uninitialised read
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int32_t> status(std::string_view s) {
  if (s.starts_with("0x") || s.starts_with("0X")) {
    const auto hex = s.substr(2);
    if (hex.empty() || hex.front() == '-' || hex.front() == '+') return std::nullopt;
    const auto v = whole<std::uint32_t>(hex, 16);
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(*v);
  }
  const auto v = whole<std::int64_t>(s, 10);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
}

}  // namespace

ParsedFaults ParseFaults(std::string_view text) {
  ParsedFaults out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;

    const auto eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    const bool hasValue = eq != std::string_view::npos;
    const std::string_view value = hasValue ? item.substr(eq + 1) : std::string_view{};
    const auto bad = [&](std::string_view why) {
      out.problems.push_back("TUMBIX_SIM_FAULT: \"" + std::string(item) + "\" ignored: " + std::string(why));
    };

    if (name == "drivers-lookup" || name == "devices-lookup") {
      const auto st = hasValue ? status(value) : std::nullopt;
      if (!st) {
        bad("expected " + std::string(name) + "=STATUS, a 32-bit decimal or 0x-hex number");
        continue;
      }
      (name == "drivers-lookup" ? out.faults.driversLookup : out.faults.devicesLookup) = *st;
    } else if (name == "no-devices" || name == "open-fails") {
      if (hasValue) {
        bad("takes no value");
        continue;
      }
      (name == "no-devices" ? out.faults.noDevices : out.faults.openFails) = true;
    } else if (name == "report-length") {
      const auto n = hasValue ? whole<std::size_t>(value, 10) : std::nullopt;
      if (!n || *n < 1 || *n > 65536) {
        bad("expected report-length=N with 1 <= N <= 65536");
        continue;
      }
      out.faults.reportLength = *n;
    } else {
      bad("unknown switch");
    }
  }
  return out;
}

Faults CurrentFaults() {
  static std::mutex mu;
  static std::optional<std::string> seen;
  static Faults current;
  std::lock_guard lock(mu);
  const char* env = std::getenv("TUMBIX_SIM_FAULT");
  const std::string_view text = env ? env : "";
  if (seen == text) return current;
  seen = text;
  ParsedFaults parsed = ParseFaults(text);
  for (const std::string& p : parsed.problems) {
    const std::string line = "tumbix-sim: " + p + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  }
  current = parsed.faults;
  return current;
}

}  // namespace tumbixsim
