#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct Exit {
  bool exited = false;  // false: killed by a signal (or still running at the deadline)
  int code = -1;        // exit status when exited
  int signal = 0;       // the signal when killed
  bool timedOut = false;
};

struct Options {
  // Standard output through a pipe, read line by line as it comes (and closable),
  // instead of a memory file read afterwards.
  bool pipeOutput = false;
  // Arguments after the program's name.
  std::vector<std::string> args;
  // Standard descriptors (0 to 2) that the child starts with closed.
  std::vector<int> closed;
  // Runs the child as this user, in the group of the same number and no other. The
  // sanitizers' suppression files that the environment names are handed to it as copies
  // any user can read, kept until the child is gone.
  std::optional<uid_t> user;
};

// What readLine found.
struct Line {
  enum Kind { kLine, kTimeout, kEnd } kind;
  std::string text;  // without its line feed
  std::chrono::steady_clock::time_point at;  // when it was read
};

// A child program with its standard output and error captured in memory files.
// Its standard input is either fixed bytes (then it sees their end) or a pipe that
// the test writes and closes. Extra environment entries ("NAME=value") are added to
// the test's own, replacing inherited entries of the same name.
class Child {
 public:
  static Child start(const std::string& path, std::optional<std::string> input,
                     const std::vector<std::string>& env = {}, Options options = {});
  Child(Child&& other) noexcept;
  Child(const Child&) = delete;
  ~Child();

  void write(const std::string& bytes);
  void closeInput();
  void signal(int sig);
  // Waits for the child to end, at most `limit`; a child still running then is killed
  // and reported as timed out.
  Exit wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // The next line of a piped standard output, waiting at most `limit`.
  Line readLine(std::chrono::milliseconds limit);
  void closeOutput();

  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  bool piped_ = false;
  std::string pending_;
  std::string copies_;  // the directory of the copies made for another user, if any
};

}  // namespace testing_support
