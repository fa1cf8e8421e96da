#include "app/platform/qt_main_queue.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QSocketNotifier>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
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

}  // namespace

// One timerfd serves all delayed work: while any waits, it is armed at the absolute time
// of the earliest deadline, and a socket notifier turns its expiry into an event of the loop.
class QtMainQueue::Impl {
 public:
  Impl() : timerFd_(createContinuousTimer()) {
    notifier_ = std::make_unique<QSocketNotifier>(timerFd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, &context_, [this] { runDue(); });
  }

  ~Impl() {
    // Work still waiting is let go while the queue can still take posts, and again until
    // none is left: releasing it may end an owner whose background thread posts once
    // more before it is joined.
    while (!scheduled_.empty() || posted_.load() > 0) {
      std::exchange(scheduled_, {}).clear();
      QCoreApplication::removePostedEvents(&context_);
    }
    notifier_.reset();
    ::close(timerFd_);
  }

  void post(std::function<void()> work) {
    ++posted_;
    // Counted down when the work goes, whether it ran or was discarded.
    std::shared_ptr<std::atomic<std::size_t>> count(&posted_, [](std::atomic<std::size_t>* n) { --*n; });
    // Queued events for one receiver are delivered in posting order, on its thread.
    QMetaObject::invokeMethod(
        &context_, [work = std::move(work), count = std::move(count)] { work(); }, Qt::QueuedConnection);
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

  // Posted work that has neither run nor been discarded yet; declared first, so that it
  // outlives the posted work in any case.
  std::atomic<std::size_t> posted_{0};
  // Lives on the constructing thread; queued calls to it run there, and die with it.
  QObject context_;
  int timerFd_;
  std::unique_ptr<QSocketNotifier> notifier_;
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
