#pragma once

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define TUMBIX_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TUMBIX_LEAK_CHECKED 1
#endif
#endif

#ifdef TUMBIX_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace common {

// Ends the daemon at once: no destructors, no exit handlers, other threads neither told
// nor waited for. The leak checker normally runs from an exit handler, so in builds that
// check for leaks it runs here first; otherwise no run of the daemon would ever be
// checked. A leak ends the process with the checker's own status instead of `status`.
[[noreturn]] inline void exitNow(int status) {
#ifdef TUMBIX_LEAK_CHECKED
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

}  // namespace common
