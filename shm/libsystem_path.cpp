#include "shm/syscalls.h"

namespace shm {

#ifdef __APPLE__
const char* const libSystemPath = "/usr/lib/libSystem.B.dylib";
#else
const char* const libSystemPath = "libc.so.6";
#endif

}  // namespace shm
