#pragma once

#include "common/result.h"
#include "shm/ring.h"

namespace internal::sensor {

// Runs the motion-sensor acquisition into accelRing on the calling thread. Comes back
// only when the sensor cannot be started, with the reason.
common::Error RunHardware(shm::RingBuffer& accelRing);

}  // namespace internal::sensor
