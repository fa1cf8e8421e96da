#include "shm/syscalls.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shm/quote.h"

namespace shm {

void* libSystem = nullptr;
ShmOpenFn fnShmOpen = nullptr;
ShmUnlinkFn fnShmUnlink = nullptr;
bool syscallsReady = false;

namespace {

[[noreturn]] void fatal(const std::string& text) {
  const std::string line = "tumbix-core: " + text + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(2);
}

std::string loaderError() {
  const char* e = ::dlerror();
  return e ? e : "unknown loader error";
}

}  // namespace

// No lock: the first call comes from the entry before any other thread exists.
void initSyscalls() {
  if (syscallsReady) return;
  libSystem = ::dlopen(libSystemPath, RTLD_LAZY);
  if (!libSystem) fatal("dlopen libSystem: " + loaderError());
  void* open = ::dlsym(libSystem, "shm_open");
  if (!open) fatal(loaderError());
  void* unlink = ::dlsym(libSystem, "shm_unlink");
  if (!unlink) fatal(loaderError());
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
