#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "app/platform/main_queue.h"

namespace tumbix {

// The main queue for tests: nothing runs until the test says so, on the test's thread,
// and delayed work follows a virtual clock that moves only by advance().
//
// The model is that of a real main queue: work posted runs in posting order, and
// delayed work joins the end of that same line once the line has run empty and the clock
// has reached its due time, all work due at that instant together, in due order and, for
// equal due times, in scheduling order. The clock never moves while work is waiting in
// the line, so work runs at the virtual instant it was posted or fell due.
//
// post() is callable from any thread; everything else belongs to the test's thread.
class ManualMainQueue final : public MainQueue {
 public:
  ManualMainQueue();
  ~ManualMainQueue() override;
  ManualMainQueue(const ManualMainQueue&) = delete;
  ManualMainQueue& operator=(const ManualMainQueue&) = delete;

  void post(std::function<void()> work) override;
  // Zero or negative delays are due at once: they run at the next runPending().
  std::shared_ptr<ScheduledTask> after(double seconds, std::function<void()> work) override;

  // Runs what is due now until nothing due is left, including what that work posts or
  // schedules without delay in turn; the clock stays. Returns how many items ran
  // (cancelled work does not count). Not callable from inside work it runs.
  std::size_t runPending();

  // Moves the clock `seconds` (>= 0) forward, running what falls due along the way at
  // its due instant, as runPending() does at each. Returns how many items ran.
  std::size_t advance(double seconds);

  // Virtual seconds since construction.
  double now() const;

  // Posted work not yet run.
  std::size_t pendingCount() const;

  // Blocks until at least `count` posted items wait to be run, or `limit` has passed;
  // returns whether they did. For work that other threads post.
  bool waitForPosts(std::size_t count, std::chrono::milliseconds limit);

 private:
  struct Ready {
    std::function<void()> work;
    std::shared_ptr<QueuedWork> task;  // set for delayed work, whose cancellation is checked late
  };

  std::size_t runUntil(double target);

  mutable std::mutex mutex_;
  std::condition_variable postedChanged_;
  std::deque<Ready> ready_;
  // Keyed by due time, then by scheduling order for ties.
  std::map<std::pair<double, std::uint64_t>, std::shared_ptr<QueuedWork>> delayed_;
  std::uint64_t nextSequence_ = 0;
  double now_ = 0;
  bool running_ = false;
};

}  // namespace tumbix
