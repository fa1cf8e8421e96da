#include "app/behavior/character_behavior_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using tumbix::CharacterBehaviorContext;
using tumbix::CharacterBehaviorEngine;
using tumbix::CharacterBehaviorResolution;
using tumbix::CharacterDefinition;
using tumbix::Date;
using tumbix::PetBehaviorState;
using tumbix::ReactionRule;

// A wall-clock time of today's size, where a date's spacing is about 2.4e-7 s.
constexpr Date kFirstHit{1'700'000'000.0};

CharacterDefinition withRules(std::vector<ReactionRule> rules) {
  CharacterDefinition character = CharacterDefinition::cat();
  character.reactionProfile.rules = std::move(rules);
  return character;
}

class CatEngine : public testing::Test {
 protected:
  CharacterBehaviorResolution hit(Date at) {
    return engine.resolve(CharacterDefinition::cat(), context, at);
  }

  CharacterBehaviorEngine engine;
  CharacterBehaviorContext context = CharacterBehaviorContext::fresh();
};

TEST_F(CatEngine, FirstHitFromAFreshContextMakesTheCatRun) {
  const CharacterBehaviorResolution resolution = hit(kFirstHit);
  EXPECT_EQ(resolution.immediateState, PetBehaviorState::scaredRun);
  EXPECT_EQ(resolution.recoveryState, PetBehaviorState::idleWalk);
  EXPECT_EQ(resolution.recoveryDelay, 3.0);
  EXPECT_TRUE(resolution.shouldPlaySound);
  EXPECT_EQ(context, (CharacterBehaviorContext{PetBehaviorState::scaredRun, 1, kFirstHit}));
}

// The combo window is closed at its end: only a gap strictly longer than 1.5 s starts
// a new combo, and a hit stamped before the previous one continues it.
TEST_F(CatEngine, SecondHitJoinsTheComboUnlessTheGapExceedsTheWindow) {
  const Date exactlyAtWindow = kFirstHit.addingTimeInterval(1.5);
  ASSERT_EQ(exactlyAtWindow.timeIntervalSince(kFirstHit), 1.5);
  const Date justPastWindow{std::nextafter(exactlyAtWindow.secondsSince1970, INFINITY)};

  struct Case {
    const char* what;
    Date second;
    std::int64_t count;
  };
  for (const Case& c : {Case{"exactly at the window", exactlyAtWindow, 2},
                        Case{"one tick past the window", justPastWindow, 1},
                        Case{"at the same instant", kFirstHit, 2},
                        Case{"before the first hit", kFirstHit.addingTimeInterval(-60), 2}}) {
    context = CharacterBehaviorContext::fresh();
    hit(kFirstHit);
    const CharacterBehaviorResolution resolution = hit(c.second);
    EXPECT_EQ(context.hitCountWithinWindow, c.count) << c.what;
    EXPECT_EQ(context.lastHitAt, c.second) << c.what;
    EXPECT_EQ(resolution.immediateState, PetBehaviorState::scaredRun) << c.what;
  }
}

TEST_F(CatEngine, CountRunsUpWhileHitsKeepComingAndTheCatAlwaysRuns) {
  for (int i = 0; i < 5; ++i) {
    const auto resolution = hit(kFirstHit.addingTimeInterval(1.0 * i));
    EXPECT_EQ(resolution, (CharacterBehaviorResolution{PetBehaviorState::scaredRun,
                                                       PetBehaviorState::idleWalk, 3.0, true}));
  }
  EXPECT_EQ(context.hitCountWithinWindow, 5);
}

// Rules told apart by their delays, since there are fewer states than rules.
const ReactionRule A{1, PetBehaviorState::scaredRun, PetBehaviorState::idleWalk, 1.0};
const ReactionRule B{3, PetBehaviorState::cornerLoop, PetBehaviorState::idleWalk, 2.0};
const ReactionRule C{3, PetBehaviorState::attack, PetBehaviorState::recover, 3.0};
const ReactionRule D{2, PetBehaviorState::attack, PetBehaviorState::idleWalk, 4.0};

// Runs one hit that brings the combo to `count` and returns the chosen reaction.
CharacterBehaviorResolution resolveAtCount(const CharacterDefinition& character,
                                           std::int64_t count) {
  CharacterBehaviorContext context{PetBehaviorState::idleWalk, count - 1, kFirstHit};
  const auto resolution =
      CharacterBehaviorEngine{}.resolve(character, context, kFirstHit.addingTimeInterval(0.5));
  EXPECT_EQ(context.hitCountWithinWindow, count);
  EXPECT_EQ(context.currentState, resolution.immediateState);
  return resolution;
}

CharacterBehaviorResolution reactionOf(const ReactionRule& rule) {
  return {rule.immediateState, rule.recoveryState, rule.recoveryDelay, true};
}

TEST(CharacterBehaviorEngine, PicksTheLargestRequirementReachedEarliestInProfileOrder) {
  const CharacterDefinition character = withRules({A, B, C, D});
  struct Case {
    std::int64_t count;
    ReactionRule expected;
  };
  for (const Case& c : {Case{1, A}, Case{2, D}, Case{3, B}, Case{4, B}, Case{100, B}}) {
    EXPECT_EQ(resolveAtCount(character, c.count), reactionOf(c.expected)) << "count " << c.count;
  }
  EXPECT_EQ(character.reactionProfile.rules, (std::vector<ReactionRule>{A, B, C, D}))
      << "the profile's order is left alone";
}

// Short lists sort stably even with an unstable sort, so the tie-break needs a
// profile long enough for the sort to partition it.
TEST(CharacterBehaviorEngine, TieBreakHoldsInALongProfile) {
  std::vector<ReactionRule> rules;
  for (int i = 0; i < 32; ++i) {
    rules.push_back(
        {i % 2 == 0 ? 2 : 1, PetBehaviorState::scaredRun, PetBehaviorState::idleWalk, 1.0 * i});
  }
  const CharacterDefinition character = withRules(rules);
  EXPECT_EQ(resolveAtCount(character, 1).recoveryDelay, 1.0);
  EXPECT_EQ(resolveAtCount(character, 2).recoveryDelay, 0.0);
}

TEST(CharacterBehaviorEngine, BelowEveryRequirementTheProfilesFirstRuleApplies) {
  const CharacterDefinition character = withRules({B, D});
  EXPECT_EQ(resolveAtCount(character, 1), reactionOf(B));
  EXPECT_EQ(character.reactionProfile.rules, (std::vector<ReactionRule>{B, D}));
}

TEST(CharacterBehaviorEngine, WithoutRulesTheHitCountsButThePetStaysWhereItIs) {
  const CharacterDefinition character = withRules({});
  CharacterBehaviorContext context{PetBehaviorState::cornerLoop, 1, kFirstHit};
  const Date now = kFirstHit.addingTimeInterval(1.0);

  const auto resolution = CharacterBehaviorEngine{}.resolve(character, context, now);

  EXPECT_EQ(resolution, (CharacterBehaviorResolution{PetBehaviorState::cornerLoop,
                                                     PetBehaviorState::cornerLoop, 0.0, true}));
  EXPECT_EQ(context, (CharacterBehaviorContext{PetBehaviorState::cornerLoop, 2, now}));
}

}  // namespace
