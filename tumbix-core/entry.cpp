#include "tumbix-core/entry.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "shm/ring.h"
#include "tumbix-core/command.h"
#include "tumbix-core/internal/ipc/ipc.h"

namespace core {

void main() {
  auto ring = shm::CreateRing("vib_detect_shm");
  if (!ring) {
    internal::ipc::EmitError("accel shm init failed: " + ring.error().message);
    std::_Exit(1);
  }
  std::thread(watchStdin).detach();

  // The ring lives as long as the process: nothing unmaps, closes or removes it.
  // Until the sensor owns this thread it only waits; the command reader or a signal
  // ends the process.
  for (;;) ::pause();
}

}  // namespace core
