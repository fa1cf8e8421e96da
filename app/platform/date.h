#pragma once

#include <chrono>
#include <compare>

namespace tumbix {

// A wall-clock instant as seconds since the Unix epoch, the way the app's dates are
// kept and compared.
struct Date {
  double secondsSince1970 = 0;

  static Date now() {
    return Date{std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()};
  }
  // Earlier than any date the app meets: the first day of year 1.
  static constexpr Date distantPast() { return Date{-62135596800.0}; }

  // Seconds from `other` to this date; negative when this one is earlier.
  double timeIntervalSince(Date other) const { return secondsSince1970 - other.secondsSince1970; }
  Date addingTimeInterval(double seconds) const { return Date{secondsSince1970 + seconds}; }

  auto operator<=>(const Date&) const = default;
};

}  // namespace tumbix
