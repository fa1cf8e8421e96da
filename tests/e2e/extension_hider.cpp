// An X display in front of the one in DISPLAY that forwards everything both ways,
// except that it answers the clients' questions for the named extensions with "not
// present": a server without them, as the clients see it. (Xvfb cannot leave some of its
// extensions out, SHAPE among them.)
//
//   extension_hider NAME...
//
// Takes a free display number of its own, as an X server does (a lock file /tmp/.X<N>-lock
// and the abstract socket @/tmp/.X11-unix/X<N>), prints N on a line once it listens, and
// serves until SIGTERM or SIGINT. File descriptors passed with the bytes (MIT-SHM) go along.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string lockFile;

void stop(int) {
  if (!lockFile.empty()) unlink(lockFile.c_str());
  _exit(0);
}

int connectAbstract(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, path.data(), path.size());
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0) return fd;
  close(fd);
  return -1;
}

// One direction of a connection: the bytes read but not yet sent on, and the descriptors
// that came with them.
struct Stream {
  int from;
  int to;
  std::vector<std::uint8_t> bytes;
  std::vector<int> fds;
  bool setupDone = false;
};

// Reads what is there; false at the end or on an error.
bool readInto(Stream& s) {
  std::uint8_t buffer[65536];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
  iovec iov{buffer, sizeof buffer};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(s.from, &msg, MSG_CMSG_CLOEXEC);
  if (n <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      s.fds.push_back(fd);
    }
  }
  s.bytes.insert(s.bytes.end(), buffer, buffer + n);
  return true;
}

// Sends the first `count` bytes on, with every descriptor held; false on an error.
bool sendOn(Stream& s, std::size_t count) {
  std::size_t sent = 0;
  while (sent < count) {
    iovec iov{s.bytes.data() + sent, count - sent};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control;
    if (!s.fds.empty()) {
      control.assign(CMSG_SPACE(sizeof(int) * s.fds.size()), 0);
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * s.fds.size());
      std::memcpy(CMSG_DATA(c), s.fds.data(), sizeof(int) * s.fds.size());
    }
    const ssize_t n = sendmsg(s.to, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (const int fd : s.fds) close(fd);
    s.fds.clear();
    sent += static_cast<std::size_t>(n);
  }
  s.bytes.erase(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(count));
  return true;
}

std::uint32_t get16(const std::uint8_t* p) { return p[0] | p[1] << 8; }
std::uint32_t get32(const std::uint8_t* p) { return get16(p) | get16(p + 2) << 16; }

constexpr std::uint8_t kQueryExtension = 98;

// A client's connection: its requests are counted, and the replies to the questions for
// hidden extensions say "not present". Only clients of the machine's byte order (LSB
// first) are served.
void serve(int client, const std::set<std::string>& hidden, const std::string& upstream) {
  const int server = connectAbstract(upstream);
  if (server < 0) {
    close(client);
    return;
  }
  Stream requests{client, server};
  Stream replies{server, client};
  std::uint16_t sequence = 0;
  std::deque<std::uint16_t> asked;  // sequence numbers of the questions for hidden ones
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents && !readInto(requests)) break;
    if (fds[1].revents && !readInto(replies)) break;

    // Whole requests only: their lengths tell where the next one starts.
    std::size_t at = 0;
    auto& rq = requests.bytes;
    if (!requests.setupDone && rq.size() >= 12) {
      const std::size_t length = 12 + ((get16(&rq[6]) + 3) & ~3U) + ((get16(&rq[8]) + 3) & ~3U);
      if (rq.size() >= length) {
        requests.setupDone = true;
        at = length;
      }
    }
    while (requests.setupDone && rq.size() - at >= 4) {
      std::size_t length = get16(&rq[at + 2]) * 4;
      if (length == 0) {  // BIG-REQUESTS: the length follows
        if (rq.size() - at < 8) break;
        length = get32(&rq[at + 4]) * 4;
      }
      if (length < 4 || rq.size() - at < length) break;
      ++sequence;
      if (rq[at] == kQueryExtension && length >= 8) {
        const std::size_t nameLength = get16(&rq[at + 4]);
        const std::string name(reinterpret_cast<const char*>(&rq[at + 8]), std::min(nameLength, length - 8));
        if (hidden.count(name)) asked.push_back(sequence);
      }
      at += length;
    }
    if (at > 0 && !sendOn(requests, at)) break;

    at = 0;
    auto& rp = replies.bytes;
    if (!replies.setupDone && rp.size() >= 8) {
      const std::size_t length = 8 + get16(&rp[6]) * 4;
      if (rp.size() >= length) {
        replies.setupDone = true;
        at = length;
      }
    }
    while (replies.setupDone && rp.size() - at >= 32) {
      const std::uint8_t type = rp[at] & 0x7f;
      const std::size_t length = type == 1 || type == 35 ? 32 + get32(&rp[at + 4]) * 4 : 32;
      if (rp.size() - at < length) break;
      if (rp[at] == 1 && !asked.empty() && get16(&rp[at + 2]) == asked.front()) {
        asked.pop_front();
        std::memset(&rp[at + 8], 0, 4);  // present, major opcode, first event, first error
      }
      at += length;
    }
    if (at > 0 && !sendOn(replies, at)) break;
  }
  close(client);
  close(server);
}

}  // namespace

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (argc < 2 || !display || display[0] != ':') {
    std::fprintf(stderr, "usage: DISPLAY=:N extension_hider NAME...\n");
    return 2;
  }
  const std::string upstream = "/tmp/.X11-unix/X" + std::to_string(std::atoi(display + 1));
  const std::set<std::string> hidden(argv + 1, argv + argc);
  signal(SIGTERM, stop);
  signal(SIGINT, stop);
  signal(SIGPIPE, SIG_IGN);

  int listener = -1;
  int number = 64;
  for (; number < 1000 && listener < 0; ++number) {
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    const int lockFd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (lockFd < 0) continue;
    const std::string pid = std::to_string(getpid());
    std::string text = std::string(10 - std::min<std::size_t>(10, pid.size()), ' ') + pid + "\n";
    if (write(lockFd, text.data(), text.size()) < 0) std::perror("extension_hider: lock file");
    close(lockFd);
    lockFile = lock;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(addr.sun_path + 1, path.data(), path.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0 && listen(fd, 16) == 0) {
      listener = fd;
      break;
    }
    close(fd);
    unlink(lock.c_str());
    lockFile.clear();
  }
  if (listener < 0) {
    std::fprintf(stderr, "extension_hider: no free display number\n");
    return 2;
  }
  std::printf("%d\n", number);
  std::fflush(stdout);
  for (;;) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::thread(serve, client, hidden, upstream).detach();
  }
  stop(0);
}
