#include "app/platform/manual_main_queue.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace tumbix {

ManualMainQueue::ManualMainQueue() = default;

ManualMainQueue::~ManualMainQueue() {
  // Dropped outside the lock, and again until nothing is left: releasing captured state
  // may end an owner whose background thread posts once more before it is joined.
  for (;;) {
    std::deque<Ready> ready;
    std::map<std::pair<double, std::uint64_t>, std::shared_ptr<QueuedWork>> delayed;
    {
      const std::lock_guard lock(mutex_);
      if (ready_.empty() && delayed_.empty()) return;
      ready.swap(ready_);
      delayed.swap(delayed_);
    }
    // The work itself goes, not only the queue's hold on it: an owner that keeps the
    // handle of its own pending work would otherwise keep itself alive through it.
    for (auto& entry : ready) {
      if (entry.task) entry.task->takeWork();
    }
    for (auto& [key, task] : delayed) task->takeWork();
  }
}

void ManualMainQueue::post(std::function<void()> work) {
  {
    const std::lock_guard lock(mutex_);
    ready_.push_back(Ready{std::move(work), nullptr});
  }
  postedChanged_.notify_all();
}

std::shared_ptr<ScheduledTask> ManualMainQueue::after(double seconds, std::function<void()> work) {
  auto task = std::make_shared<QueuedWork>(std::move(work));
  const std::lock_guard lock(mutex_);
  // Written so that NaN counts as no delay as well.
  const double due = now_ + (seconds > 0 ? seconds : 0);
  delayed_.emplace(std::pair(due, nextSequence_++), task);
  return task;
}

std::size_t ManualMainQueue::runPending() {
  double target = 0;
  {
    const std::lock_guard lock(mutex_);
    target = now_;
  }
  return runUntil(target);
}

std::size_t ManualMainQueue::advance(double seconds) {
  if (!(seconds >= 0)) throw std::invalid_argument("ManualMainQueue::advance: the clock only moves forward");
  double target = 0;
  {
    const std::lock_guard lock(mutex_);
    target = now_ + seconds;
  }
  return runUntil(target);
}

std::size_t ManualMainQueue::runUntil(double target) {
  if (running_) throw std::logic_error("ManualMainQueue: already running, called from inside its own work");
  running_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{running_};

  std::size_t count = 0;
  for (;;) {
    Ready next;
    {
      const std::lock_guard lock(mutex_);
      if (ready_.empty()) {
        const auto first = delayed_.begin();
        if (first == delayed_.end() || first->first.first > target) break;
        now_ = std::max(now_, first->first.first);
        for (auto it = delayed_.begin(); it != delayed_.end() && it->first.first <= now_;) {
          ready_.push_back(Ready{nullptr, std::move(it->second)});
          it = delayed_.erase(it);
        }
        continue;
      }
      next = std::move(ready_.front());
      ready_.pop_front();
    }
    if (next.task) {
      // Taken only now, so that earlier work of the same instant can still cancel it.
      next.work = next.task->takeWork();
      if (!next.work) continue;
    }
    next.work();
    ++count;
  }

  const std::lock_guard lock(mutex_);
  now_ = std::max(now_, target);
  return count;
}

double ManualMainQueue::now() const {
  const std::lock_guard lock(mutex_);
  return now_;
}

std::size_t ManualMainQueue::pendingCount() const {
  const std::lock_guard lock(mutex_);
  return ready_.size();
}

bool ManualMainQueue::waitForPosts(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return postedChanged_.wait_for(lock, limit, [&] { return ready_.size() >= count; });
}

}  // namespace tumbix
