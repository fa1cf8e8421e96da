#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tumbix::testing_support {

// Frees whatever the test's calls may be stuck behind once a generous deadline has
// passed, and keeps freeing it until the watch ends: a call that waits on something the
// test holds then fails the test instead of hanging it.
class Rescue {
 public:
  Rescue(std::function<void()> free, std::chrono::seconds deadline = std::chrono::seconds(30))
      : free_(std::move(free)), watcher_([this, deadline] { watch(deadline); }) {}
  ~Rescue() { end(); }
  Rescue(const Rescue&) = delete;
  Rescue& operator=(const Rescue&) = delete;

  // Stops watching; whether the deadline passed and the rescue had to free.
  bool end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    return rescued_;
  }

 private:
  void watch(std::chrono::seconds deadline) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, deadline, [this] { return ended_; })) return;
    rescued_ = true;
    while (!ended_) {
      lock.unlock();
      free_();
      lock.lock();
      changed_.wait_for(lock, std::chrono::milliseconds(10), [this] { return ended_; });
    }
  }

  std::function<void()> free_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  bool rescued_ = false;  // written by the watcher, read after it is joined
  std::thread watcher_;   // last: it starts once the rest is in place
};

}  // namespace tumbix::testing_support
