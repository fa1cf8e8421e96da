/*
 * Starts a child program with chosen standard streams and environment, then lets a test feed it,
 * read its output and reap it. Child::start builds the environment and argument arrays and wires
 * standard input to a filled memory file or a pipe, output to a pipe or a memory file, and error
 * to a memory file. It spawns with posix_spawn, or through fork and setuid when another user is
 * asked for. After that, readLine takes piped output line by line, out and err read the memory
 * files from their start, and wait reaps the child. The destructor kills a child not yet reaped,
 * closes every descriptor and removes the suppression copies.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>

extern char** environ;

namespace testing_support {
namespace {

int memFile(const char* name) {
  // Close-on-exec keeps the file from leaking into the child; the child gets it only through dup2
  // onto 0 to 2, and the duplicate dup2 makes does not carry the flag.
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  return fd;
}

std::string readAll(int fd) {
  std::string all;
  char buf[65536];
  ssize_t n;
  off_t at = 0;
  // pread from offset 0 reads the whole file even though the child's writes left the shared offset
  // at its end, and it leaves that offset unchanged.
  while ((n = ::pread(fd, buf, sizeof buf, at)) > 0) {
    all.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return all;
}

// What the child gets as its standard input, output and error.
struct Streams {
  int in, out, err;
};

// Gives 0 or the error number, like posix_spawn.
int spawn(pid_t* pid, const char* path, Streams streams, const std::vector<int>& closed, char** argv,
          char** envp) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, streams.in, 0);
  posix_spawn_file_actions_adddup2(&fa, streams.out, 1);
  posix_spawn_file_actions_adddup2(&fa, streams.err, 2);
  // File actions run in order, so a standard descriptor listed here is closed after the dup2 above
  // and the child starts with it closed.
  for (int fd : closed) posix_spawn_file_actions_addclose(&fa, fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags the default set and the empty mask above would be ignored, and the child
  // would inherit ignored signals and the test's blocked mask.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int rc = ::posix_spawn(pid, path, &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// The same as another user. posix_spawn cannot change the user, so a fork does; the
// tests are single-threaded, and the forked copy makes only async-signal-safe calls
// before exec. A failure before or at exec comes back through a close-on-exec pipe.
int spawnAs(uid_t user, pid_t* pid, const char* path, Streams streams, const std::vector<int>& closed,
            char** argv, char** envp) {
  int report[2];
  // Close-on-exec makes a successful execve close the write end, so the parent's read sees end of
  // file rather than an error number.
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  *pid = ::fork();
  if (*pid == 0) {
    ::close(report[0]);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // sigaction fails for SIGKILL and SIGSTOP, which cannot be changed; the loop ignores that.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(streams.in, 0) >= 0 && ::dup2(streams.out, 1) >= 0 && ::dup2(streams.err, 2) >= 0) {
      for (int fd : closed) ::close(fd);
      // The order matters: once setuid gives up root, setgroups and setgid would no longer be
      // allowed.
      if (::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0) ::execve(path, argv, envp);
    }
    const int err = errno;
    [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  // Taken at once, before close can overwrite errno.
  const int forkErr = errno;
  ::close(report[1]);
  if (*pid < 0) {
    ::close(report[0]);
    return forkErr;
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // Zero bytes means execve succeeded; a full error number means the child is already on its way
  // to _exit(127).
  if (n != static_cast<ssize_t>(sizeof err)) return 0;  // the pipe closed at exec
  ::waitpid(*pid, nullptr, 0);
  *pid = -1;
  return err;
}

// A child run as another user cannot read files in a directory closed to others, such as
// a checkout in a home only its owner may enter, and a sanitizer that cannot read the
// suppression file its options name ends the program at once. Each such file named in a
// sanitizer's options (NAME_SAN_OPTIONS, options apart by ':') is copied into a new
// directory that any user may read, made on the first such file into `dir`, and the copy
// is named instead.
void handSuppressionsOver(std::vector<std::string>& env, std::string& dir) {
  namespace fs = std::filesystem;
  constexpr std::string_view kKey = "suppressions=";
  for (std::string& entry : env) {
    const std::size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (eq == std::string::npos || !name.ends_with("SAN_OPTIONS")) continue;
    std::string rewritten = name + "=";
    std::size_t at = eq + 1;
    // With at <= size, an empty value or a trailing ':' still gives one empty option, so the value
    // is rebuilt as it was; after the last option at becomes size + 1 and the loop ends. For
    // example, ASAN_OPTIONS=halt_on_error=1:suppressions=/home/u/a.supp becomes
    // ASAN_OPTIONS=halt_on_error=1:suppressions=DIR/ASAN_OPTIONS.supp.
    for (bool first = true; at <= entry.size(); first = false) {
      const std::size_t end = std::min(entry.find(':', at), entry.size());
      std::string option = entry.substr(at, end - at);
      if (option.starts_with(kKey)) {
        if (dir.empty()) {
          std::string pattern = (fs::temp_directory_path() / "tumbix-child-XXXXXX").string();
          if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
          dir = pattern;
          fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        }
        // Naming the copy after the variable keeps two sanitizers' files from overwriting each
        // other.
        const fs::path copy = fs::path(dir) / (name + ".supp");
        fs::copy_file(option.substr(kKey.size()), copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
        option = std::string(kKey) + copy.string();
      }
      rewritten += (first ? "" : ":") + option;
      at = end + 1;
    }
    entry = std::move(rewritten);
  }
}

}  // namespace

Child Child::start(const std::string& path, std::optional<std::string> input,
                   const std::vector<std::string>& env, Options options) {
  Child c;
  int childOut;
  if (options.pipeOutput) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    c.out_ = p[0];
    // The parent keeps only the read end; the write end is closed after the spawn, so a read sees
    // end of file once the child exits.
    childOut = p[1];
    c.piped_ = true;
  } else {
    c.out_ = memFile("stdout");
    // One descriptor serves both sides here, and the check after the spawn uses this equality to
    // leave it open.
    childOut = c.out_;
  }
  c.err_ = memFile("stderr");
  int childIn;
  if (input) {
    childIn = memFile("stdin");
    if (::write(childIn, input->data(), input->size()) != static_cast<ssize_t>(input->size())) {
      throw std::runtime_error("writing the child's input failed");
    }
    ::lseek(childIn, 0, SEEK_SET);
  } else {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    childIn = p[0];
    // The test writes through in_, and closeInput gives the child end of file.
    c.in_ = p[1];
  }

  const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    // A variable the test sets replaces the inherited one: getenv finds the first entry
    // of a name, so an inherited entry ahead of the test's would win.
    const bool replaced = std::any_of(env.begin(), env.end(),
                                      [&](const std::string& own) { return nameOf(own) == nameOf(*e); });
    if (!replaced) envStrings.emplace_back(*e);
  }
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  if (options.user) handSuppressionsOver(envStrings, c.copies_);
  std::vector<char*> envp;
  // These pointers point into envStrings and argStrings, which must stay alive and unchanged until
  // the spawn.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  const Streams streams{childIn, childOut, c.err_};
  const int rc = options.user ? spawnAs(*options.user, &c.pid_, path.c_str(), streams, options.closed,
                                        argv.data(), envp.data())
                              : spawn(&c.pid_, path.c_str(), streams, options.closed, argv.data(), envp.data());
  ::close(childIn);
  // Closing the parent's copies of the child's ends is what lets the pipes report end of file
  // later.
  if (childOut != c.out_) ::close(childOut);
  if (rc != 0) throw std::runtime_error("posix_spawn " + path + ": " + std::strerror(rc));
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), err_(o.err_), reaped_(o.reaped_), piped_(o.piped_),
      pending_(std::move(o.pending_)),
      copies_(std::exchange(o.copies_, {})) {
  // The moved-from object then neither kills nor closes anything, and the exchange above leaves
  // only one owner to remove the copies' directory.
  o.pid_ = -1;
  o.in_ = o.out_ = o.err_ = -1;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
  if (!copies_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(copies_, ignored);
  }
}

void Child::write(const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(in_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("writing to the child: ") + std::strerror(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Child::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::signal(int sig) { ::kill(pid_, sig); }

Exit Child::wait(std::chrono::milliseconds limit) {
  Exit e;
  // The pidfd becomes readable when the process ends. If pidfd_open fails, waitpid below blocks
  // with no limit.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    ::close(pidfd);
    if (ready == 0) {
      ::kill(pid_, SIGKILL);
      e.timedOut = true;
    }
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  if (WIFEXITED(status)) {
    e.exited = true;
    e.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status) && !e.timedOut) {
    e.signal = WTERMSIG(status);
  }
  return e;
}

Line Child::readLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // pending_ holds bytes read beyond the last line returned. A line is stamped when it is taken
    // from here, so a line that arrived in the same read as an earlier one gets a later time than
    // its arrival.
    const auto lf = pending_.find('\n');
    if (lf != std::string::npos) {
      Line line{Line::kLine, pending_.substr(0, lf), std::chrono::steady_clock::now()};
      pending_.erase(0, lf + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so under 1 ms left already counts as a timeout.
    if (left.count() <= 0) return {Line::kTimeout, "", std::chrono::steady_clock::now()};
    pollfd p{out_, POLLIN, 0};
    // When poll times out, the loop comes back round, finds no time left and returns kTimeout.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    // End of file or a read error returns any unterminated rest as the text.
    if (n <= 0) return {Line::kEnd, std::move(pending_), std::chrono::steady_clock::now()};
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void Child::closeOutput() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

// Piped output was never stored in a file, so it can only be read through readLine.
std::string Child::out() const { return piped_ ? std::string() : readAll(out_); }
std::string Child::err() const { return readAll(err_); }

}  // namespace testing_support
