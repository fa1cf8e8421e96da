#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tumbix {

// A pipe whose ends close on exec, so no other child inherits them.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int readFd() const { return read_; }
  int writeFd() const { return write_; }
  void closeRead();
  // Closing a closed end is no error; a failure of close(2) is reported as false.
  bool closeWrite();

  // Writes all of `bytes` to the write end in one go. A reader that has gone away is a
  // failed write (false), never a signal that ends the app.
  bool write(std::string_view bytes);

 private:
  int read_ = -1;
  int write_ = -1;
};

// Calls a handler on a background thread with each chunk read from a descriptor, and
// once with an empty chunk at its end, after which it stops by itself. stop() ends it
// from any thread, also from inside the handler; destroying it stops it and waits for
// the thread, unless that happens on the thread itself (the handler let go of the last
// owner), which then finishes on its own without touching the destroyed object.
class ReadabilityHandler {
 public:
  using Handler = std::function<void(std::string_view chunk)>;

  ReadabilityHandler(int fd, Handler handler);
  ~ReadabilityHandler();
  ReadabilityHandler(const ReadabilityHandler&) = delete;
  ReadabilityHandler& operator=(const ReadabilityHandler&) = delete;

  // No further calls after the one under way, if any.
  void stop();

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A child program: the executable, pipes on its standard input and output, the app's
// environment and standard error.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void setExecutable(std::filesystem::path path) { executable_ = std::move(path); }
  void setStandardInput(Pipe& pipe) { stdin_ = &pipe; }
  void setStandardOutput(Pipe& pipe) { stdout_ = &pipe; }

  // Starts the program with no arguments. On success the pipe ends that now belong
  // to the child are closed here, so the child's exit ends its output. On failure,
  // the platform's description of why.
  std::optional<std::string> launch();

  // Asks the program to end (SIGTERM); no effect once it has been waited for.
  void terminate();
  // Blocks until the program has ended; its wait status (see waitpid), or -1.
  int waitUntilExit();
  // Collects the program's status if it has ended, without waiting, so that it does not
  // linger as a zombie; whether nothing is left to wait for.
  bool reapIfExited();

  pid_t processIdentifier() const { return pid_; }
  bool hasExited() const { return reaped_; }
  int terminationStatus() const { return status_; }

 private:
  bool collect(int waitOptions);

  std::filesystem::path executable_;
  Pipe* stdin_ = nullptr;
  Pipe* stdout_ = nullptr;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace tumbix
