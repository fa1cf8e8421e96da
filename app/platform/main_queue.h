#pragma once

#include <functional>
#include <memory>

namespace tumbix {

// A handle on work queued for later; cancelling before it runs means it never runs.
class ScheduledTask {
 public:
  virtual ~ScheduledTask() = default;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};

// The app's main thread, as a queue: all of the app's state lives on it, and
// background work hands results over by posting here.
class MainQueue {
 public:
  virtual ~MainQueue() = default;

  // Runs `work` on the main thread after everything already queued. Callable from
  // any thread; never runs `work` inside the call.
  virtual void post(std::function<void()> work) = 0;

  // Runs `work` on the main thread once `seconds` have passed on the continuous clock
  // (which keeps counting while the machine sleeps). Callable from the main thread.
  virtual std::shared_ptr<ScheduledTask> after(double seconds, std::function<void()> work) = 0;
};

}  // namespace tumbix
