#pragma once

#include <cstdint>

namespace sensor {

// One accelerometer or gyroscope report in this many is written. The sensor
// stand-in ends its batches of reports on exactly these, so that each one kept
// arrives when it falls due: both take the number from here.
inline constexpr std::int64_t IMUDecimation = 8;

}  // namespace sensor
