#include "tumbix-core/entry.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "shm/ring.h"
#include "tumbix-core/command.h"
#include "tumbix-core/internal/ipc/ipc.h"
#include "tumbix-core/internal/sensor/detection.h"

namespace core {

void main() {
  auto ring = shm::CreateRing("vib_detect_shm");
  if (!ring) {
    internal::ipc::EmitError("accel shm init failed: " + ring.error().message);
    std::_Exit(1);
  }
  shm::RingBuffer& accelRing = **ring;  // lives as long as the process
  std::thread(watchStdin).detach();
  std::thread([&accelRing] {
    internal::sensor::StartDetection(accelRing, internal::ipc::EmitHit, internal::ipc::EmitError);
  }).detach();

  // Nothing unmaps, closes or removes the ring. Until the sensor owns this thread it
  // only waits; the command reader or a signal ends the process.
  for (;;) ::pause();
}

}  // namespace core
