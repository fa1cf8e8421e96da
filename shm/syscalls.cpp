#include "shm/syscalls.h"

#include <dlfcn.h>

#include <string>

#include "common/loader.h"
#include "shm/quote.h"

namespace shm {

void* libSystem = nullptr;
ShmOpenFn fnShmOpen = nullptr;
ShmUnlinkFn fnShmUnlink = nullptr;
bool syscallsReady = false;

// No lock: the first call comes from the entry before any other thread exists.
void initSyscalls() {
  if (syscallsReady) return;
  libSystem = ::dlopen(libSystemPath, RTLD_LAZY);
  if (!libSystem) common::exitUnbindable("dlopen libSystem: " + common::loaderError());
  void* open = ::dlsym(libSystem, "shm_open");
  if (!open) common::exitUnbindable(common::loaderError());
  void* unlink = ::dlsym(libSystem, "shm_unlink");
  if (!unlink) common::exitUnbindable(common::loaderError());
  fnShmOpen = reinterpret_cast<ShmOpenFn>(open);
  fnShmUnlink = reinterpret_cast<ShmUnlinkFn>(unlink);
  syscallsReady = true;
}

std::string cString(std::string_view name) { return "/" + std::string(name); }

common::Result<int> shmOpenDarwin(std::string_view name, int flags, mode_t mode) {
  initSyscalls();
  const std::string path = cString(name);
  const int fd = fnShmOpen(path.c_str(), flags, mode);
  if (fd < 0) {
    return common::Error{"shm_open(" + quote(path) + ") returned " + std::to_string(fd)};
  }
  return fd;
}

std::optional<common::Error> shmUnlinkDarwin(std::string_view name) {
  initSyscalls();
  const std::string path = cString(name);
  const int r = fnShmUnlink(path.c_str());
  if (r < 0) return common::Error{"shm_unlink(" + quote(path) + ") returned " + std::to_string(r)};
  return std::nullopt;
}

}  // namespace shm
