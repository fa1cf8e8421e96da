#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace common {

// A descriptor from 0 to 2 left closed by whoever started the daemon would be handed
// to the next file it opens, the ring among them: hit lines and the sensor platform's
// diagnostics would be written into the ring, and the command reader would read it.
// Each closed one gets the null device. open hands out the lowest free number, which
// is the one just found closed, since those below it are open by then.
inline void openClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)::open("/dev/null", O_RDWR);
  }
}

}  // namespace common
