#include "app/platform/published.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using tumbix::Cancellable;
using tumbix::combineLatest;
using tumbix::ObjectWillChange;
using tumbix::Published;

// A small owner in the shape of the app's state objects, recording every notice in one log.
struct Owner {
  ObjectWillChange objectWillChange;
  Published<std::string> name{"start", objectWillChange};
  Published<int> count{0, objectWillChange};
};

class PublishedTest : public testing::Test {
 protected:
  // Subscribes a receiver that logs "<tag>:<value>".
  Cancellable record(const std::string& tag) {
    return owner.name.sink([this, tag](const std::string& value) { log.push_back(tag + ":" + value); });
  }

  Owner owner;
  std::vector<std::string> log;
};

TEST_F(PublishedTest, NewSubscriberGetsTheCurrentValueAtOnceAndThenEveryAssignmentEqualOrNot) {
  auto first = record("a");
  EXPECT_EQ(log, (std::vector<std::string>{"a:start"}));
  auto second = record("b");
  owner.name.set("x");
  owner.name.set("x");
  EXPECT_EQ(log, (std::vector<std::string>{"a:start", "b:start", "a:x", "b:x", "a:x", "b:x"}));
  EXPECT_EQ(owner.name.value(), "x");
  EXPECT_EQ(*owner.name, "x");
  EXPECT_EQ(owner.name->size(), 1u);
}

TEST_F(PublishedTest, WillChangeComesBeforeTheStoreAndSubscribersAfterIt) {
  auto willChange = owner.objectWillChange.sink([this] { log.push_back("will:" + owner.name.value()); });
  auto subscriber = owner.name.sink([this](const std::string& value) {
    log.push_back("did:" + value + "/" + owner.name.value());
  });
  log.clear();
  owner.name.set("x");
  owner.count.set(0);  // another value of the same owner, unchanged: still a notice
  EXPECT_EQ(log, (std::vector<std::string>{"will:start", "did:x/x", "will:x"}));
}

TEST(Published, StartingValuesNotifyNobody) {
  ObjectWillChange objectWillChange;
  int notices = 0;
  auto token = objectWillChange.sink([&] { ++notices; });
  Published<int> value(7, objectWillChange);
  EXPECT_EQ(notices, 0);
  EXPECT_EQ(value.value(), 7);
}

TEST_F(PublishedTest, CancellableEndsTheSubscriptionWhenCancelledDestroyedOrReplaced) {
  auto cancelled = record("cancelled");
  std::vector<Cancellable> set;
  record("inSet").store(set);
  Cancellable replaced = record("replaced");
  Cancellable moved = record("moved");
  Cancellable movedTo = std::move(moved);  // moving hands the subscription over, no cancel
  { auto destroyed = record("destroyed"); }
  cancelled.cancel();
  cancelled.cancel();
  replaced = record("replacement");
  log.clear();

  owner.name.set("x");
  EXPECT_EQ(log, (std::vector<std::string>{"inSet:x", "moved:x", "replacement:x"}));

  set.clear();
  log.clear();
  owner.name.set("y");
  EXPECT_EQ(log, (std::vector<std::string>{"moved:y", "replacement:y"}));
}

TEST(Published, CancellingReleasesTheReceiverAndOutlivingTheSourceIsHarmless) {
  auto owner = std::make_unique<Owner>();
  auto captured = std::make_shared<int>(0);
  Cancellable token = owner->count.sink([captured](const int&) {});
  Cancellable outliving = owner->count.sink([captured](const int&) {});
  EXPECT_EQ(captured.use_count(), 3);
  token.cancel();
  EXPECT_EQ(captured.use_count(), 2);
  owner.reset();
  EXPECT_EQ(captured.use_count(), 1) << "the source's receivers die with it";
  outliving.cancel();
}

// Subscribers change the subscription list while a delivery walks it.
struct ReentryCase {
  const char* name;
  std::vector<std::string> expected;  // log of set("x") after the initial values
};

void PrintTo(const ReentryCase& reentry, std::ostream* out) { *out << reentry.name; }

class PublishedReentry : public PublishedTest, public testing::WithParamInterface<ReentryCase> {};

TEST_P(PublishedReentry, DeliveryFollowsTheListAsChangedDuringIt) {
  const std::string which = GetParam().name;
  Cancellable a, b, c, late;
  a = owner.name.sink([&](const std::string& value) {
    log.push_back("a:" + value);
    if (value != "x") return;
    if (which == "cancelLater") c.cancel();
    if (which == "cancelSelf") a.cancel();
    if (which == "subscribe") late = record("late");
  });
  b = owner.name.sink([&](const std::string& value) {
    log.push_back("b:" + value);
    if (value == "x" && which == "cancelEarlier") a.cancel();
  });
  c = record("c");
  log.clear();
  owner.name.set("x");
  owner.name.set("y");
  EXPECT_EQ(log, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Published, PublishedReentry,
    testing::Values(
        ReentryCase{"cancelLater", {"a:x", "b:x", "a:y", "b:y"}},
        ReentryCase{"cancelSelf", {"a:x", "b:x", "c:x", "b:y", "c:y"}},
        ReentryCase{"cancelEarlier", {"a:x", "b:x", "c:x", "b:y", "c:y"}},
        // The newcomer's own current value is all it gets of the running delivery.
        ReentryCase{"subscribe", {"a:x", "late:x", "b:x", "c:x", "a:y", "b:y", "c:y", "late:y"}}),
    [](const testing::TestParamInfo<ReentryCase>& param) { return std::string(param.param.name); });

TEST_F(PublishedTest, AssigningInsideADeliveryQueuesBehindItSoEveryoneSeesBothInOrder) {
  int depth = 0;
  int willChanges = 0;
  auto willChange = owner.objectWillChange.sink([&] { ++willChanges; });
  auto a = owner.name.sink([&](const std::string& value) {
    ++depth;
    log.push_back("a:" + value + (depth > 1 ? " nested" : ""));
    if (value == "x") {
      owner.name.set("y");
      // Stored and announced at once, even though its delivery waits.
      log.push_back("a:stored " + owner.name.value());
    }
    --depth;
  });
  auto b = record("b");
  log.clear();
  owner.name.set("x");
  EXPECT_EQ(log, (std::vector<std::string>{"a:x", "a:stored y", "b:x", "a:y", "b:y"}));
  EXPECT_EQ(willChanges, 2);
}

TEST_F(PublishedTest, SubscribingWhileAnAssignmentWaitsGivesTheNewestValueOnce) {
  Cancellable late;
  auto a = owner.name.sink([&](const std::string& value) {
    log.push_back("a:" + value);
    if (value == "x") {
      owner.name.set("y");
      late = record("late");
    }
  });
  log.clear();
  owner.name.set("x");
  EXPECT_EQ(log, (std::vector<std::string>{"a:x", "late:y", "a:y"}));
}

TEST_F(PublishedTest, AssigningFromTheInitialCallDoesNotReenterTheNewSubscriber) {
  int depth = 0;
  auto a = owner.name.sink([&](const std::string& value) {
    ++depth;
    log.push_back(value + (depth > 1 ? " nested" : ""));
    if (value == "start") owner.name.set("x");
    --depth;
  });
  EXPECT_EQ(log, (std::vector<std::string>{"start", "x"}));
}

TEST(Published, AnOwnerDestroyedByASubscriberStillServesTheRemainingOnes) {
  auto owner = std::make_unique<Owner>();
  std::vector<std::string> log;
  auto a = owner->name.sink([&](const std::string& value) {
    log.push_back("a:" + value);
    if (value == "x") owner.reset();
  });
  auto b = owner->name.sink([&](const std::string& value) { log.push_back("b:" + value); });
  log.clear();
  owner->name.set("x");
  EXPECT_FALSE(owner);
  EXPECT_EQ(log, (std::vector<std::string>{"a:x", "b:x"}));
}

TEST(Published, AThrowingSubscriberLeavesTheValueUsable) {
  Owner owner;
  bool fail = true;
  std::vector<int> seen;
  auto a = owner.count.sink([&](const int& value) {
    if (value == 1 && fail) throw std::runtime_error("receiver failed");
  });
  auto b = owner.count.sink([&](const int& value) { seen.push_back(value); });
  EXPECT_THROW(owner.count.set(1), std::runtime_error);
  fail = false;
  owner.count.set(2);
  EXPECT_EQ(seen, (std::vector<int>{0, 2}));
}

class CombineLatestTest : public PublishedTest {
 protected:
  Cancellable recordPairs() {
    return combineLatest(owner.name, owner.count).sink([this](const std::string& name, const int& count) {
      log.push_back(name + "," + std::to_string(count));
    });
  }
};

TEST_F(CombineLatestTest, DeliversOnePairAtOnceThenOneForEveryAssignmentOfEither) {
  auto pairs = recordPairs();
  EXPECT_EQ(log, (std::vector<std::string>{"start,0"}));
  // A change of the first value, then of the second, as when a new character is chosen.
  owner.name.set("dog");
  owner.count.set(1);
  owner.count.set(1);
  EXPECT_EQ(log, (std::vector<std::string>{"start,0", "dog,0", "dog,1", "dog,1"}));
}

TEST_F(CombineLatestTest, CancellingEndsThePairsFromBothSides) {
  auto pairs = recordPairs();
  pairs.cancel();
  owner.name.set("dog");
  owner.count.set(1);
  EXPECT_EQ(log, (std::vector<std::string>{"start,0"}));
}

TEST_F(CombineLatestTest, AssigningInsideTheReceiverQueuesTheNextPair) {
  int depth = 0;
  auto pairs = combineLatest(owner.name, owner.count).sink([&](const std::string& name, const int& count) {
    ++depth;
    log.push_back(name + "," + std::to_string(count) + (depth > 1 ? " nested" : ""));
    if (count == 0) owner.count.set(1);
    if (count == 1 && name == "start") owner.name.set("dog");
    --depth;
  });
  EXPECT_EQ(log, (std::vector<std::string>{"start,0", "start,1", "dog,1"}));
}

TEST_F(CombineLatestTest, PairsCarryTheOtherSidesLatestDeliveredValue) {
  // A subscriber of the name, ahead of the pairs, assigns the count while the name's
  // delivery is still on its way to the pairs.
  auto ahead = owner.name.sink([&](const std::string& name) {
    if (name == "dog") owner.count.set(5);
  });
  auto pairs = recordPairs();
  owner.name.set("dog");
  EXPECT_EQ(log, (std::vector<std::string>{"start,0", "start,5", "dog,5"}));
}

}  // namespace
