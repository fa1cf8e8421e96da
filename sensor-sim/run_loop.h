#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sensor-sim/cf_objects.h"
#include "sensor-sim/core_foundation.h"

namespace tumbixsim::cf {

// Results of RunInMode, with the platform's codes.
inline constexpr std::int32_t kRunFinished = 1;  // nothing scheduled in the mode
inline constexpr std::int32_t kRunTimedOut = 3;
inline constexpr std::int32_t kRunHandledSource = 4;

// One thread's run loop: the sources added to it in named modes are served, on
// that thread, only while the thread runs the loop in their mode.
class RunLoop : public Object {
 public:
  static constexpr Kind kKind = Kind::RunLoop;
  RunLoop() : Object(kKind) {}

  // The calling thread's run loop, made on first use and kept for the life of the
  // process, since sources may still point at it after its thread has ended.
  static RunLoop* current();

  void AddSource(const tumbixsim_Source& source, std::string_view mode);
  void WakeUp();
  // Performs the due sources of `mode` and sleeps until the next is due, until
  // `seconds` have passed (or at once, with kRunFinished, if the mode has no source).
  std::int32_t RunInMode(std::string_view mode, double seconds, bool returnAfterSourceHandled);

 private:
  struct Entry {
    tumbixsim_Source source;
    std::string mode;
  };
  std::vector<tumbixsim_Source> sourcesOf(std::string_view mode);

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Entry> entries_;
  bool woken_ = false;
};

std::int64_t monotonicNanos();

}  // namespace tumbixsim::cf
