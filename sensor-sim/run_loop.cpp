#include "sensor-sim/run_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

namespace tumbixsim::cf {

namespace {
using Clock = std::chrono::steady_clock;

// Beyond this a deadline is as good as never, and the arithmetic stays in range.
constexpr double kLongestRunSeconds = 1e9;
}  // namespace

std::int64_t monotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

RunLoop* RunLoop::current() {
  static std::mutex mu;
  static auto* all = new std::vector<std::unique_ptr<RunLoop>>;
  thread_local RunLoop* mine = nullptr;
  if (!mine) {
    std::lock_guard lock(mu);
    mine = all->emplace_back(std::make_unique<RunLoop>()).get();
  }
  return mine;
}

void RunLoop::AddSource(const tumbixsim_Source& source, std::string_view mode) {
  {
    std::lock_guard lock(mu_);
    entries_.push_back({source, std::string(mode)});
  }
  WakeUp();
}

void RunLoop::WakeUp() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  wake_.notify_all();
}

std::vector<tumbixsim_Source> RunLoop::sourcesOf(std::string_view mode) {
  std::lock_guard lock(mu_);
  std::vector<tumbixsim_Source> out;
  for (const Entry& e : entries_) {
    if (e.mode == mode) out.push_back(e.source);
  }
  return out;
}

std::int32_t RunLoop::RunInMode(std::string_view mode, double seconds, bool returnAfterSourceHandled) {
  if (!(seconds > 0)) seconds = 0;  // also NaN
  seconds = std::min(seconds, kLongestRunSeconds);
  const std::int64_t deadline = monotonicNanos() + static_cast<std::int64_t>(std::llround(seconds * 1e9));

  for (;;) {
    // Sources are asked outside the lock: their work calls back into user code,
    // which may add sources or wake this loop.
    const auto sources = sourcesOf(mode);
    if (sources.empty()) return kRunFinished;

    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    for (const tumbixsim_Source& s : sources) {
      std::int64_t due = s.nextDue(s.info);
      if (due <= monotonicNanos()) {
        if (s.perform(s.info, monotonicNanos()) > 0 && returnAfterSourceHandled) return kRunHandledSource;
        due = s.nextDue(s.info);
      }
      next = std::min(next, due);
    }

    if (monotonicNanos() >= deadline) return kRunTimedOut;
    // An absolute deadline on the monotonic clock: however long the work above took,
    // the loop wakes when the next report is due, not a fixed time after it.
    const Clock::time_point until{std::chrono::nanoseconds(std::min(next, deadline))};
    std::unique_lock lock(mu_);
    wake_.wait_until(lock, until, [&] { return woken_; });
    woken_ = false;
  }
}

}  // namespace tumbixsim::cf
