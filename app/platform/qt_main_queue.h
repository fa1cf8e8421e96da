#pragma once

#include <functional>
#include <memory>

#include "app/platform/main_queue.h"

namespace tumbix {

// The app's main queue, on Qt's event loop. Create it on the thread that runs the
// QCoreApplication's loop, after the application object; work runs there.
//
// Delayed work counts on the continuous clock (CLOCK_BOOTTIME), which keeps running
// while the machine sleeps: a delay that spans a suspend ends on resume if it is over
// by then. Delayed work runs in order of due time, ties in scheduling order; how it
// interleaves with posted work is up to the event loop.
//
// The queue must outlive every thread that posts to it; work still waiting when it is
// destroyed never runs, and is let go of before the queue stops taking posts (so is
// what letting go of it posts). Destroying it from inside its own work is not supported.
class QtMainQueue final : public MainQueue {
 public:
  QtMainQueue();
  ~QtMainQueue() override;
  QtMainQueue(const QtMainQueue&) = delete;
  QtMainQueue& operator=(const QtMainQueue&) = delete;

  void post(std::function<void()> work) override;
  // Zero, negative or NaN delays are due at once, yet never run inside the call.
  std::shared_ptr<ScheduledTask> after(double seconds, std::function<void()> work) override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tumbix
