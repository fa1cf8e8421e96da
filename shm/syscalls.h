#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

// The system's shared-memory calls, bound from the C library at their first use.
namespace shm {

// The C library they are bound from: a build-time constant in its own object file,
// so that a test build of the daemon can name a library that does not exist.
extern const char* const libSystemPath;

using ShmOpenFn = int (*)(const char*, int, mode_t);
using ShmUnlinkFn = int (*)(const char*);

extern void* libSystem;
extern ShmOpenFn fnShmOpen;
extern ShmUnlinkFn fnShmUnlink;
extern bool syscallsReady;

// Binds shm_open and shm_unlink once. A library or function that cannot be had ends
// the process with status 2 and the loader's text on standard error.
void initSyscalls();

// "/" + name, the object's name in the system.
std::string cString(std::string_view name);

common::Result<int> shmOpenDarwin(std::string_view name, int flags, mode_t mode);
std::optional<common::Error> shmUnlinkDarwin(std::string_view name);

}  // namespace shm
