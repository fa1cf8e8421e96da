#pragma once

#include <functional>
#include <memory>
#include <mutex>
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

  // Lets go of the work at once, on the cancelling thread: what it holds (often its
  // owner, strongly) must not wait for the due time, and a handle kept by that owner
  // would otherwise keep both alive for good. The caller must not live only by the work.
  void cancel() override {
    std::function<void()> dropped;
    {
      const std::lock_guard lock(mutex_);
      cancelled_ = true;
      dropped.swap(work_);
    }
    // Released outside the lock: what the work held may cancel or schedule again.
  }
  bool isCancelled() const override {
    const std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // The work, moved out before it runs so that it may drop the last handle on its own
  // task; empty once cancelled or taken.
  std::function<void()> takeWork() {
    const std::lock_guard lock(mutex_);
    return std::exchange(work_, nullptr);
  }

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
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
