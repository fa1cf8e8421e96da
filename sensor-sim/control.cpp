#include "sensor-sim/control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tumbixsim {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string withoutTrailingSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string systemError(int err) { return std::strerror(err); }

}  // namespace

ControlEnv ControlEnv::FromProcess() {
  return {env("TUMBIX_SIM_SOCKET"), env("XDG_RUNTIME_DIR"), env("TMPDIR"), ::getuid()};
}

common::Result<ControlPath> ResolveControlPath(const ControlEnv& e) {
  ControlPath p;
  if (!e.socket.empty()) {
    if (e.socket.front() != '/') return common::Error{"TUMBIX_SIM_SOCKET must be an absolute path"};
    if (e.socket.back() == '/') return common::Error{"TUMBIX_SIM_SOCKET names a directory"};
    p.socket = e.socket;
  } else if (!e.runtimeDir.empty() && e.runtimeDir.front() == '/') {
    p.socket = withoutTrailingSlashes(e.runtimeDir) + "/tumbix-sim.sock";
  } else {
    const std::string tmp = !e.tmpDir.empty() && e.tmpDir.front() == '/' ? e.tmpDir : "/tmp";
    p.privateDir = withoutTrailingSlashes(tmp) + "/tumbix-sim-" + std::to_string(e.uid);
    p.socket = p.privateDir + "/sim.sock";
  }
  if (p.socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return common::Error{"socket path too long for a Unix socket: " + p.socket};
  }
  return p;
}

std::optional<common::Error> CheckOwnerOnlyDirectory(const std::string& dir, uid_t uid) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return common::Error{dir + ": " + systemError(errno)};
  if (!S_ISDIR(st.st_mode)) return common::Error{dir + ": not a directory"};
  if (st.st_uid != uid) return common::Error{dir + ": owned by another user"};
  if ((st.st_mode & 077) != 0) return common::Error{dir + ": open to other users (mode must be 0700)"};
  return std::nullopt;
}

std::optional<common::Error> MakePrivateDirectory(const std::string& dir, uid_t uid) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return common::Error{dir + ": " + systemError(errno)};
  // Whatever was there before, possibly made by someone else, must pass the same test.
  return CheckOwnerOnlyDirectory(dir, uid);
}

std::optional<double> ParsePeakG(std::string_view text) {
  double g;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), g);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(g) || !(g > 0) || g > kMaxPeakG) return std::nullopt;
  return g;
}

std::optional<double> ParseImpactMessage(std::string_view message) {
  constexpr std::string_view kVerb = "impact ";
  if (!message.starts_with(kVerb)) return std::nullopt;
  message.remove_prefix(kVerb.size());
  if (message.ends_with('\n')) message.remove_suffix(1);
  return ParsePeakG(message);
}

std::string ImpactMessage(double peakG) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, peakG);
  return "impact " + std::string(buf, ec == std::errc() ? end : buf);
}

std::optional<common::Error> SendImpact(const std::string& socketPath, double peakG) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) return common::Error{"socket path too long: " + socketPath};
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Error{"socket: " + systemError(errno)};
  const std::string msg = ImpactMessage(peakG);
  const ssize_t n =
      ::sendto(fd, msg.data(), msg.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(fd);
  if (n == static_cast<ssize_t>(msg.size())) return std::nullopt;
  if (n >= 0) return common::Error{"short send to " + socketPath};
  if (err == ENOENT || err == ECONNREFUSED) {
    return common::Error{"nothing listens at " + socketPath + " (is the daemon running on the simulated sensor?)"};
  }
  if (err == EAGAIN) return common::Error{socketPath + ": the simulator is not keeping up; impact not sent"};
  return common::Error{socketPath + ": " + systemError(err)};
}

}  // namespace tumbixsim
