/*
 * Runs the sensor library with only the accelerometer ring set in its Config.
 */
#include "tumbix-core/internal/sensor/hardware.h"

#include "sensor/sensor.h"

namespace internal::sensor {

common::Error RunHardware(shm::RingBuffer& accelRing) {
  return ::sensor::Run(::sensor::Config{&accelRing, nullptr, nullptr, nullptr, 0});
}

}  // namespace internal::sensor
