#include "app/platform/qt_main_queue.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QObject>
#include <QtCore/QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <deque>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace tumbix {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

std::int64_t continuousNow() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return std::int64_t{now.tv_sec} * kNanosecondsPerSecond + now.tv_nsec;
}

std::int64_t delayInNanoseconds(double seconds) {
  // A century is later than any use, and keeps the deadline well inside 64 bits.
  constexpr double kLongestDelay = 100.0 * 365 * 24 * 3600;
  if (!(seconds > 0)) return 0;
  // Rounded up: work may run late, never early.
  return static_cast<std::int64_t>(std::ceil(std::min(seconds, kLongestDelay) * 1e9));
}

int createContinuousTimer() {
  // Without the application there is no event loop: nothing would ever run.
  if (QCoreApplication::instance() == nullptr) throw std::logic_error("QtMainQueue needs a QCoreApplication");
  const int fd = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create(CLOCK_BOOTTIME)");
  return fd;
}

int createWakeUp() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

}  // namespace

// One timerfd serves all delayed work: while any waits, it is armed at the absolute time
// of the earliest deadline, and a socket notifier turns its expiry into an event of the loop.
// Posted work waits in a line of our own, under a lock, and an eventfd wakes the loop for
// it: the event loop's own hand-over between threads would do, but its locks are invisible
// to the thread sanitizer, which would then see every posted piece of work as raced.
class QtMainQueue::Impl {
 public:
  Impl() : timerFd_(createContinuousTimer()), wakeFd_(createWakeUp()) {
    notifier_ = std::make_unique<QSocketNotifier>(timerFd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, &context_, [this] { runDue(); });
    wakeNotifier_ = std::make_unique<QSocketNotifier>(wakeFd_, QSocketNotifier::Read);
    QObject::connect(wakeNotifier_.get(), &QSocketNotifier::activated, &context_, [this] { runPosted(); });
  }

  ~Impl() {
    // Work still waiting is let go while the queue can still take posts, and again until
    // none is left: releasing it may end an owner whose background thread posts once
    // more before it is joined.
    for (;;) {
      std::deque<std::function<void()>> posted;
      {
        const std::lock_guard lock(postedMutex_);
        posted.swap(posted_);
      }
      auto scheduled = std::exchange(scheduled_, {});
      if (posted.empty() && scheduled.empty()) break;
      // The work itself goes, not only the queue's hold on it: an owner that keeps the
      // handle of its own pending work would otherwise keep itself alive through it.
      for (auto& [key, task] : scheduled) task->takeWork();
    }
    wakeNotifier_.reset();
    notifier_.reset();
    ::close(wakeFd_);
    ::close(timerFd_);
  }

  void post(std::function<void()> work) {
    {
      const std::lock_guard lock(postedMutex_);
      posted_.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto bytes = ::write(wakeFd_, &one, sizeof one);
  }

  std::shared_ptr<ScheduledTask> after(double seconds, std::function<void()> work) {
    auto task = std::make_shared<QueuedWork>(std::move(work));
    const Key key{continuousNow() + delayInNanoseconds(seconds), nextSequence_++};
    scheduled_.emplace(key, task);
    if (scheduled_.begin()->first == key) arm();
    return task;
  }

 private:
  // Due time in nanoseconds of the continuous clock, then scheduling order for ties.
  using Key = std::pair<std::int64_t, std::uint64_t>;

  void runPosted() {
    std::uint64_t wakeUps = 0;
    [[maybe_unused]] const auto bytes = ::read(wakeFd_, &wakeUps, sizeof wakeUps);
    // What is posted from here on waits for the next turn of the loop, as with a timer.
    std::deque<std::function<void()>> batch;
    {
      const std::lock_guard lock(postedMutex_);
      batch.swap(posted_);
    }
    while (!batch.empty()) {
      auto work = std::move(batch.front());
      batch.pop_front();
      work();
    }
  }

  void runDue() {
    std::uint64_t expirations = 0;
    // Only empties the counter (the deadlines themselves are in scheduled_); a spurious
    // wake-up finds it empty, which is harmless.
    [[maybe_unused]] const auto bytes = ::read(timerFd_, &expirations, sizeof expirations);
    // Work that is due at once and scheduled from here waits for the next turn of the
    // loop, so that a task rescheduling itself cannot starve everything else.
    const std::int64_t now = continuousNow();
    while (!scheduled_.empty() && scheduled_.begin()->first.first <= now) {
      const auto task = std::move(scheduled_.begin()->second);
      scheduled_.erase(scheduled_.begin());
      if (auto work = task->takeWork()) work();
    }
    arm();
  }

  void arm() {
    itimerspec spec{};
    if (!scheduled_.empty()) {
      // A zero time would disarm the timer instead.
      const std::int64_t deadline = std::max<std::int64_t>(scheduled_.begin()->first.first, 1);
      spec.it_value.tv_sec = static_cast<time_t>(deadline / kNanosecondsPerSecond);
      spec.it_value.tv_nsec = static_cast<long>(deadline % kNanosecondsPerSecond);
    }
    if (timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(), "timerfd_settime");
    }
  }

  // Posted work that has not run yet, oldest first; other threads add to it.
  std::mutex postedMutex_;
  std::deque<std::function<void()>> posted_;
  // Lives on the constructing thread; queued calls to it run there, and die with it.
  QObject context_;
  int timerFd_;
  int wakeFd_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<QSocketNotifier> wakeNotifier_;
  std::map<Key, std::shared_ptr<QueuedWork>> scheduled_;
  std::uint64_t nextSequence_ = 0;
};

QtMainQueue::QtMainQueue() : impl_(std::make_unique<Impl>()) {}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(std::function<void()> work) { impl_->post(std::move(work)); }

std::shared_ptr<ScheduledTask> QtMainQueue::after(double seconds, std::function<void()> work) {
  return impl_->after(seconds, std::move(work));
}

}  // namespace tumbix
