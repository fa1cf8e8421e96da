#include "app/platform/qt_main_queue.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using tumbix::QtMainQueue;
using tumbix::ScheduledTask;

// One application object for the whole run, as in the app.
class QtApplication : public testing::Environment {
 public:
  void SetUp() override { app_ = std::make_unique<QCoreApplication>(argc_, argv_); }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "platform-test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> app_;
};
[[maybe_unused]] testing::Environment* const qtApplication = testing::AddGlobalTestEnvironment(new QtApplication);

double continuousSeconds() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs the event loop until `done` holds; the limit only guards against a hang.
bool runUntil(const std::function<bool()>& done) {
  const QDeadlineTimer limit(10'000);
  while (!done()) {
    if (limit.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, static_cast<int>(limit.remainingTime()));
  }
  return true;
}

TEST(QtMainQueue, PostedWorkRunsLaterOnTheMainThreadInEachThreadsPostingOrder) {
  QtMainQueue queue;
  const auto mainThread = std::this_thread::get_id();
  std::vector<std::string> log;
  bool offMainThread = false;
  auto record = [&](std::string name) {
    return [&, name] {
      offMainThread |= std::this_thread::get_id() != mainThread;
      log.push_back(name);
    };
  };

  queue.post(record("first"));
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i) queue.post(record(std::to_string(i)));
  });
  poster.join();
  queue.post(record("last"));
  EXPECT_TRUE(log.empty()) << "posting never runs anything";

  ASSERT_TRUE(runUntil([&] { return log.size() == 52; }));
  EXPECT_FALSE(offMainThread);
  EXPECT_EQ(log.front(), "first");
  EXPECT_EQ(log.back(), "last");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(log[1 + i], std::to_string(i));
}

TEST(QtMainQueue, DelayedWorkRunsInDueOrderNeverEarlyAndNeverWhenCancelled) {
  QtMainQueue queue;
  std::vector<std::string> log;
  bool early = false;
  auto record = [&](std::string name, double seconds) {
    const double due = continuousSeconds() + seconds;
    return queue.after(seconds, [&, name, due] {
      early |= continuousSeconds() < due;
      log.push_back(name);
    });
  };

  // Scheduled first, so that every later, earlier-due task has to re-arm the wake-up.
  const auto later = queue.after(60, [&] { log.push_back("later"); });
  // Steps of 50 ms, far beyond the time between two of these calls even on a busy machine.
  record("c", 0.15);
  record("a", 0.05);
  record("b", 0.1);
  record("tie", 0.1);
  record("now", 0);
  record("cancelled", 0.075)->cancel();
  const auto never = queue.after(std::numeric_limits<double>::infinity(), [&] { log.push_back("never"); });

  ASSERT_TRUE(runUntil([&] { return !log.empty() && log.back() == "c"; }));
  EXPECT_EQ(log, (std::vector<std::string>{"now", "a", "b", "tie", "c"}));
  EXPECT_FALSE(early);
  never->cancel();
  later->cancel();
}

TEST(QtMainQueue, DelayedWorkMayScheduleAndCancelMoreWork) {
  QtMainQueue queue;
  std::vector<std::string> log;
  std::shared_ptr<ScheduledTask> victim;
  int repeats = 0;
  std::function<void()> repeat = [&] {
    log.push_back("repeat");
    if (++repeats < 3) queue.after(0.001, repeat);
  };

  queue.after(0.005, [&] {
    log.push_back("canceller");
    victim->cancel();
    queue.after(0, repeat);
  });
  victim = queue.after(0.005, [&] { log.push_back("victim"); });

  ASSERT_TRUE(runUntil([&] { return repeats == 3; }));
  EXPECT_EQ(log, (std::vector<std::string>{"canceller", "repeat", "repeat", "repeat"}));
}

TEST(QtMainQueue, WorkStillWaitingWhenTheQueueGoesNeverRuns) {
  bool ran = false;
  auto queue = std::make_unique<QtMainQueue>();
  queue->post([&] { ran = true; });
  queue->after(0, [&] { ran = true; });
  const auto delayed = queue->after(0.005, [&] { ran = true; });
  queue.reset();
  delayed->cancel();  // a handle that outlives its queue stays usable

  // Long enough after the dropped work's time for it to have run, had it survived.
  QtMainQueue other;
  bool done = false;
  other.after(0.02, [&] { done = true; });
  ASSERT_TRUE(runUntil([&] { return done; }));
  EXPECT_FALSE(ran);
}

// An owner that keeps the handle of its own delayed work, which holds it strongly.
struct SelfScheduling {
  std::shared_ptr<ScheduledTask> task;
};

TEST(QtMainQueue, CancellingLetsGoOfTheWorkAtOnce) {
  QtMainQueue queue;
  auto owner = std::make_shared<SelfScheduling>();
  const std::weak_ptr<SelfScheduling> weak = owner;
  owner->task = queue.after(60, [owner] { owner->task.reset(); });
  owner->task->cancel();
  owner.reset();
  EXPECT_TRUE(weak.expired()) << "the cancelled work still holds its owner";
}

TEST(QtMainQueue, PendingWorkThatHoldsItsOwnerIsReleasedWithTheQueue) {
  auto queue = std::make_unique<QtMainQueue>();
  auto owner = std::make_shared<SelfScheduling>();
  const std::weak_ptr<SelfScheduling> weak = owner;
  owner->task = queue->after(60, [owner] { owner->task.reset(); });
  owner.reset();
  queue.reset();
  EXPECT_TRUE(weak.expired()) << "the owner outlives its queue through its own pending work";
}

// Posts once more when it goes, as an owner whose reader thread posts its end.
struct PostsWhenReleased {
  QtMainQueue& queue;
  std::shared_ptr<int> next;
  ~PostsWhenReleased() {
    queue.post([next = std::move(next)] {});
  }
};

TEST(QtMainQueue, WorkStillWaitingWhenTheQueueGoesIsReleasedWithWhatItsReleasePosts) {
  auto queue = std::make_unique<QtMainQueue>();
  auto later = std::make_shared<int>(0);
  const std::weak_ptr<int> weakLater = later;
  std::shared_ptr<PostsWhenReleased> first(new PostsWhenReleased{*queue, std::move(later)});
  const std::weak_ptr<PostsWhenReleased> weakFirst = first;
  queue->post([first] {});
  queue->after(60, [first = std::move(first)] {});
  queue.reset();
  EXPECT_TRUE(weakFirst.expired());
  EXPECT_TRUE(weakLater.expired()) << "work posted while the queue let go of its work was left behind";
}

}  // namespace
