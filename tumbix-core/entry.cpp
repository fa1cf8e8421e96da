#include "tumbix-core/entry.h"

#include <thread>

#include "common/exit.h"

#include "shm/ring.h"
#include "tumbix-core/command.h"
#include "tumbix-core/internal/ipc/ipc.h"
#include "tumbix-core/internal/sensor/detection.h"
#include "tumbix-core/internal/sensor/hardware.h"

namespace core {

void main() {
  auto ring = shm::CreateRing("vib_detect_shm");
  if (!ring) {
    internal::ipc::EmitError("accel shm init failed: " + ring.error().message);
    common::exitNow(1);
  }
  shm::RingBuffer& accelRing = **ring;  // lives as long as the process
  std::thread(watchStdin).detach();
  std::thread([&accelRing] {
    internal::sensor::StartDetection(accelRing, internal::ipc::EmitHit, internal::ipc::EmitError);
  }).detach();

  // The sensor keeps this thread for good; it comes back only when it cannot start.
  // Nothing unmaps, closes or removes the ring, however the process ends.
  const common::Error err = internal::sensor::RunHardware(accelRing);
  internal::ipc::EmitError(err.message);
  common::exitNow(1);
}

}  // namespace core
