#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace tumbix {

// A handle on work queued for later; cancelling before it runs means it never runs.
class ScheduledTask {
 public:
  virtual ~ScheduledTask() = default;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};

// Delayed work as the queues hold it: the work and a flag that any thread may set.
class QueuedWork final : public ScheduledTask {
 public:
  explicit QueuedWork(std::function<void()> work) : work_(std::move(work)) {}

  // The work itself is dropped on the main thread when it would have come due.
  void cancel() override { cancelled_.store(true); }
  bool isCancelled() const override { return cancelled_.load(); }

  // Moved out before it runs, so the work may drop the last handle on its own task.
  std::function<void()> takeWork() { return std::exchange(work_, nullptr); }

 private:
  std::atomic<bool> cancelled_{false};
  std::function<void()> work_;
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
