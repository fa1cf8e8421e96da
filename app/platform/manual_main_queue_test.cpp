#include "app/platform/manual_main_queue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tumbix::ManualMainQueue;

class ManualMainQueueTest : public testing::Test {
 protected:
  // Work that logs its name and the virtual time it ran at.
  std::function<void()> note(const std::string& name) {
    return [this, name] { log.push_back(name + "@" + std::to_string(queue.now()).substr(0, 3)); };
  }

  ManualMainQueue queue;
  std::vector<std::string> log;
};

TEST_F(ManualMainQueueTest, PostedWorkWaitsThenRunsInOrderTogetherWithWhatItPosts) {
  queue.post([this] {
    log.push_back("a");
    queue.post([this] { log.push_back("c"); });
  });
  queue.post([this] { log.push_back("b"); });
  EXPECT_TRUE(log.empty()) << "posting never runs anything";
  EXPECT_EQ(queue.pendingCount(), 2u);

  EXPECT_EQ(queue.runPending(), 3u);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(queue.pendingCount(), 0u);
  EXPECT_EQ(queue.runPending(), 0u);
  EXPECT_EQ(queue.now(), 0.0);
}

TEST_F(ManualMainQueueTest, DelayedWorkRunsAtItsDueInstantInDueOrderTiesInSchedulingOrder) {
  queue.after(3, note("d3"));
  queue.after(1, note("first1"));
  queue.after(2, note("d2"));
  queue.after(1, note("second1"));

  EXPECT_EQ(queue.advance(0.5), 0u);
  EXPECT_EQ(queue.now(), 0.5);
  EXPECT_EQ(queue.advance(1.5), 3u);
  EXPECT_EQ(log, (std::vector<std::string>{"first1@1.0", "second1@1.0", "d2@2.0"}));
  EXPECT_EQ(queue.now(), 2.0);
  EXPECT_EQ(queue.advance(5), 1u);
  EXPECT_EQ(log.back(), "d3@3.0");
  EXPECT_EQ(queue.now(), 7.0);
}

TEST_F(ManualMainQueueTest, PostedWorkRunsAtItsInstantBetweenDelayedWorkAsOnARealQueue) {
  queue.after(1, [this] {
    log.push_back("t1");
    queue.post(note("posted"));
    queue.after(0, note("now"));
    queue.after(1, note("later"));
  });
  queue.after(1, note("t2"));
  queue.post(note("early"));

  EXPECT_EQ(queue.advance(3), 6u);
  // t2 fell due together with t1, so it was in line before what t1 posted.
  EXPECT_EQ(log, (std::vector<std::string>{"early@0.0", "t1", "t2@1.0", "posted@1.0", "now@1.0", "later@2.0"}));
}

TEST_F(ManualMainQueueTest, NoDelayIsDueAtOnceWithoutMovingTheClock) {
  for (const double seconds : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    queue.after(seconds, note("due"));
  }
  queue.post(note("posted"));
  EXPECT_EQ(queue.runPending(), 4u);
  EXPECT_EQ(log, (std::vector<std::string>{"posted@0.0", "due@0.0", "due@0.0", "due@0.0"}));
}

TEST_F(ManualMainQueueTest, CancelledDelayedWorkNeverRuns) {
  const auto early = queue.after(1, note("early"));
  early->cancel();
  // Work due at the same instant as its canceller, but behind it in line, is still stopped.
  std::shared_ptr<tumbix::ScheduledTask> behind;
  queue.after(2, [&] { behind->cancel(); });
  behind = queue.after(2, note("behind"));
  // Ahead of its canceller it has already run: cancelling then changes nothing.
  const auto ahead = queue.after(3, note("ahead"));
  queue.after(3, [&] { ahead->cancel(); });

  EXPECT_TRUE(early->isCancelled());
  EXPECT_EQ(queue.advance(10), 3u) << "cancelled work is not counted";
  EXPECT_EQ(log, (std::vector<std::string>{"ahead@3.0"}));
}

// An owner that keeps the handle of its own delayed work, which holds it strongly.
struct SelfScheduling {
  std::shared_ptr<tumbix::ScheduledTask> task;
};

TEST_F(ManualMainQueueTest, CancellingLetsGoOfTheWorkAtOnceAndWhenItComesDue) {
  auto owner = std::make_shared<SelfScheduling>();
  const std::weak_ptr<SelfScheduling> weak = owner;
  owner->task = queue.after(5, [owner] { owner->task.reset(); });
  owner->task->cancel();
  owner.reset();
  EXPECT_TRUE(weak.expired()) << "the cancelled work still holds its owner";

  // Cancelled by work of the same instant: released then, before the queue moves on.
  auto late = std::make_shared<SelfScheduling>();
  const std::weak_ptr<SelfScheduling> weakLate = late;
  queue.after(1, [&] { weakLate.lock()->task->cancel(); });
  late->task = queue.after(1, [late] { late->task.reset(); });
  late.reset();
  EXPECT_EQ(queue.advance(1), 1u);
  EXPECT_TRUE(weakLate.expired());
}

TEST(ManualMainQueue, PendingWorkThatHoldsItsOwnerIsReleasedWithTheQueue) {
  // Neither cancelled nor due: only the queue's end can break the owner's cycle.
  auto queue = std::make_unique<ManualMainQueue>();
  auto owner = std::make_shared<SelfScheduling>();
  const std::weak_ptr<SelfScheduling> weak = owner;
  owner->task = queue->after(5, [owner] { owner->task.reset(); });
  owner.reset();
  queue->advance(1);
  queue.reset();
  EXPECT_TRUE(weak.expired()) << "the owner outlives its queue through its own pending work";
}

TEST_F(ManualMainQueueTest, WorkPostedFromOtherThreadsIsAwaitedAndRunInEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) queue.post([&seen, t, i] { seen[t].push_back(i); });
    });
  }
  EXPECT_TRUE(queue.waitForPosts(kThreads * kPerThread, 10s));
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(queue.runPending(), std::size_t{kThreads * kPerThread});
  for (const auto& one : seen) {
    ASSERT_EQ(one.size(), std::size_t{kPerThread});
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(one[i], i);
  }
  EXPECT_FALSE(queue.waitForPosts(1, 1ms)) << "nothing more was posted";
}

TEST_F(ManualMainQueueTest, MisuseIsRefused) {
  EXPECT_THROW(queue.advance(-1), std::invalid_argument);
  EXPECT_THROW(queue.advance(std::nan("")), std::invalid_argument);
  bool refused = false;
  queue.post([&] {
    try {
      queue.runPending();
    } catch (const std::logic_error&) {
      refused = true;
    }
  });
  queue.runPending();
  EXPECT_TRUE(refused) << "running from inside its own work";
  queue.post(note("stillUsable"));
  EXPECT_EQ(queue.runPending(), 1u);
}

}  // namespace
