#include "sensor-sim/control_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tumbixsim {

namespace {

// Longer than any well-formed message; a datagram that does not fit is dropped whole.
constexpr std::size_t kMaxMessage = 128;

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

common::Error failure(const std::string& what, int err) { return common::Error{what + ": " + std::strerror(err)}; }

}  // namespace

common::Result<std::unique_ptr<ControlSocket>> ControlSocket::Open(const ControlPath& path, uid_t uid,
                                                                   ImpactFn onImpact) {
  if (!path.privateDir.empty()) {
    if (auto err = MakePrivateDirectory(path.privateDir, uid)) return *err;
  }
  // Whoever can enter the directory could swap the socket for one of their own.
  if (auto err = CheckOwnerOnlyDirectory(parentOf(path.socket), uid)) return *err;

  struct stat st;
  if (::lstat(path.socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return common::Error{path.socket + ": exists and is not a socket; not replacing it"};
    // The newest process takes the channel over, as a restarted daemon should.
    if (::unlink(path.socket.c_str()) != 0) return failure(path.socket, errno);
  } else if (errno != ENOENT) {
    return failure(path.socket, errno);
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.socket.size() >= sizeof addr.sun_path) return common::Error{"socket path too long: " + path.socket};
  std::memcpy(addr.sun_path, path.socket.c_str(), path.socket.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket", errno);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    return failure(path.socket, e);
  }
  // The directory already keeps others out; the socket's own mode says the same,
  // without touching the process-wide umask under other threads.
  if (::chmod(path.socket.c_str(), 0600) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.socket.c_str());
    return failure(path.socket, e);
  }
  const int stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.socket.c_str());
    return failure("eventfd", e);
  }
  std::unique_ptr<ControlSocket> s(new ControlSocket(fd, stopFd, path.socket, uid, std::move(onImpact)));
  if (::lstat(path.socket.c_str(), &st) == 0) {
    s->dev_ = st.st_dev;
    s->ino_ = st.st_ino;
  }
  s->thread_ = std::thread([p = s.get()] { p->serve(); });
  return s;
}

ControlSocket::ControlSocket(int fd, int stopFd, std::string path, uid_t uid, ImpactFn onImpact)
    : fd_(fd), stopFd_(stopFd), path_(std::move(path)), uid_(uid), onImpact_(std::move(onImpact)) {}

ControlSocket::~ControlSocket() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(stopFd_);
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

void ControlSocket::serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;

    char data[kMaxMessage];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) continue;

    // With SO_PASSCRED the kernel vouches for every sender, so a datagram without
    // credentials did not come the usual way and is not trusted either.
    bool sameUser = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        sameUser = cred.uid == uid_;
      } else if (c->cmsg_type == SCM_RIGHTS) {
        // Descriptors are never asked for; do not let a sender leave any behind.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof fd, sizeof fd);
          ::close(fd);
        }
      }
    }
    if (!sameUser) continue;
    if (const auto g = ParseImpactMessage(std::string_view(data, static_cast<std::size_t>(n)))) onImpact_(*g);
  }
}

}  // namespace tumbixsim
