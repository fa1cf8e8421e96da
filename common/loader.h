#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "common/exit.h"

// The daemon's last resort when a system library cannot be bound: one diagnostic on
// standard error and status 2, before anything was written on standard output.
namespace common {

[[noreturn]] inline void exitUnbindable(const std::string& text) {
  const std::string line = "tumbix-core: " + text + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  exitNow(2);
}

// The dynamic loader's text for its last failure.
inline std::string loaderError() {
  const char* e = ::dlerror();
  return e ? e : "unknown loader error";
}

}  // namespace common
