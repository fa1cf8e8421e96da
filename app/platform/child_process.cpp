#include "app/platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

extern char** environ;

namespace tumbix {
namespace {

// Writing to a child that has died raises SIGPIPE, whose default ends the app. The
// app ignores it once, before its first write; children get the default back at
// launch, since an ignored signal would otherwise stay ignored across exec.
void ignoreBrokenPipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

Pipe::Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    read_ = fds[0];
    write_ = fds[1];
  }
}

Pipe::~Pipe() {
  closeRead();
  closeWrite();
}

void Pipe::closeRead() {
  if (read_ >= 0) ::close(read_);
  read_ = -1;
}

bool Pipe::closeWrite() {
  if (write_ < 0) return true;
  const int fd = write_;
  write_ = -1;
  return ::close(fd) == 0;
}

bool Pipe::write(std::string_view bytes) {
  ignoreBrokenPipe();
  if (write_ < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(write_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct ReadabilityHandler::State {
  State(int f, Handler h) : fd(f), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), handler(std::move(h)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  int fd;
  int wake;  // eventfd that interrupts the wait when stopping
  Handler handler;
  std::atomic<bool> active{true};

  ~State() {
    if (wake >= 0) ::close(wake);
  }
};

ReadabilityHandler::ReadabilityHandler(int fd, Handler handler)
    : state_(std::make_shared<State>(fd, std::move(handler))) {
  thread_ = std::thread([state = state_] { run(state); });
}

ReadabilityHandler::~ReadabilityHandler() {
  stop();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the thread holds the state; it sees the stop and ends
  } else {
    thread_.join();
  }
}

void ReadabilityHandler::stop() {
  state_->active = false;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(state_->wake, &one, sizeof one);
}

void ReadabilityHandler::run(const std::shared_ptr<State>& state) {
  std::vector<char> buf(65536);
  while (state->active) {
    pollfd fds[2] = {{state->fd, POLLIN, 0}, {state->wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!state->active) break;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::read(state->fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // An error reads as the end, as an empty chunk.
    const std::string_view chunk(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    state->handler(chunk);
    if (chunk.empty()) break;
  }
}

std::optional<std::string> ChildProcess::launch() {
  if (!stdin_ || !stdout_ || stdin_->readFd() < 0 || stdout_->writeFd() < 0) {
    return std::string("the pipes for the child are not open");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdin_->readFd(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stdout_->writeFd(), STDOUT_FILENO);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string path = executable_.string();
  char* argv[] = {path.data(), nullptr};
  const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    return "couldn't launch " + path + ": " + std::strerror(rc);
  }
  ignoreBrokenPipe();
  stdin_->closeRead();
  stdout_->closeWrite();
  return std::nullopt;
}

void ChildProcess::terminate() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGTERM);
}

int ChildProcess::waitUntilExit() {
  if (pid_ <= 0) return -1;
  collect(0);
  return status_;
}

bool ChildProcess::reapIfExited() { return pid_ <= 0 || collect(WNOHANG); }

bool ChildProcess::collect(int waitOptions) {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, waitOptions)) < 0 && errno == EINTR) {
  }
  if (r == 0) return false;  // WNOHANG: still running
  // Reaped elsewhere (ECHILD) counts as ended, with no status.
  reaped_ = true;
  status_ = r == pid_ ? status : -1;
  return true;
}

}  // namespace tumbix
