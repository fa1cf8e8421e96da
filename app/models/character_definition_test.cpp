#include "app/models/character_definition.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using tumbix::AnimationClip;
using tumbix::CharacterDefinition;
using tumbix::PetBehaviorState;
using tumbix::ReactionRule;

// The cat written out by hand, independently of the built-in one.
CharacterDefinition expectedCat() {
  return CharacterDefinition{
      .id = "cat",
      .displayName = "Cat",
      .animations =
          {
              {PetBehaviorState::idleWalk,
               {"Characters/cat/sprites/idle_walk", "cat_idle_walk", 4, 0.13}},
              {PetBehaviorState::scaredRun,
               {"Characters/cat/sprites/scared_run", "cat_scared_run", 16, 0.05}},
              {PetBehaviorState::cornerLoop,
               {"Characters/cat/sprites/corner_loop", "cat_corner_loop", 16, 0.08}},
          },
      .reactionSoundResourcePath = "Characters/cat/audio/cat_reaction.wav",
      .reactionProfile = {.comboWindowSeconds = 1.5,
                          .rules = {{1, PetBehaviorState::scaredRun, PetBehaviorState::idleWalk,
                                     3.0}}},
  };
}

std::size_t hashOf(const CharacterDefinition& c) { return std::hash<CharacterDefinition>{}(c); }

TEST(CharacterDefinition, BuiltInCatHasItsPublishedValues) {
  const CharacterDefinition& cat = CharacterDefinition::cat();
  EXPECT_EQ(cat, expectedCat());
  EXPECT_EQ(hashOf(cat), hashOf(expectedCat()));
  EXPECT_EQ(&cat, &CharacterDefinition::cat()) << "the cat is made once and shared";
}

TEST(CharacterDefinition, CatHasNoClipForAttackOrRecover) {
  const auto& animations = CharacterDefinition::cat().animations;
  EXPECT_FALSE(animations.contains(PetBehaviorState::attack));
  EXPECT_FALSE(animations.contains(PetBehaviorState::recover));
}

TEST(CharacterDefinition, ChangingOneClipsFrameDurationMakesClipsAndCharactersUnequal) {
  CharacterDefinition changed = expectedCat();
  AnimationClip& run = changed.animations.at(PetBehaviorState::scaredRun);
  run.frameDuration = 0.06;

  const AnimationClip& original =
      CharacterDefinition::cat().animations.at(PetBehaviorState::scaredRun);
  EXPECT_NE(run, original);
  EXPECT_NE(std::hash<AnimationClip>{}(run), std::hash<AnimationClip>{}(original));
  EXPECT_NE(changed, CharacterDefinition::cat());
}

// Each row changes one field somewhere in the definition; a field left out of ==
// or of the hash shows up as a row that still compares or hashes equal.
TEST(CharacterDefinition, EqualityAndHashCoverEveryField) {
  using Change = std::function<void(CharacterDefinition&)>;
  const std::vector<std::pair<const char*, Change>> changes = {
      {"id", [](auto& c) { c.id = "dog"; }},
      {"displayName", [](auto& c) { c.displayName = "Kitty"; }},
      {"clip resourceSubdirectory",
       [](auto& c) { c.animations.at(PetBehaviorState::idleWalk).resourceSubdirectory = "x"; }},
      {"clip filePrefix",
       [](auto& c) { c.animations.at(PetBehaviorState::idleWalk).filePrefix = "x"; }},
      {"clip frameCount",
       [](auto& c) { c.animations.at(PetBehaviorState::idleWalk).frameCount = 5; }},
      {"clip moved to another state",
       [](auto& c) {
         c.animations[PetBehaviorState::attack] = c.animations.at(PetBehaviorState::cornerLoop);
         c.animations.erase(PetBehaviorState::cornerLoop);
       }},
      {"clip removed", [](auto& c) { c.animations.erase(PetBehaviorState::cornerLoop); }},
      {"reactionSoundResourcePath", [](auto& c) { c.reactionSoundResourcePath = "x.wav"; }},
      {"comboWindowSeconds", [](auto& c) { c.reactionProfile.comboWindowSeconds = 2.0; }},
      {"rule requiredHitCount", [](auto& c) { c.reactionProfile.rules[0].requiredHitCount = 2; }},
      {"rule immediateState",
       [](auto& c) { c.reactionProfile.rules[0].immediateState = PetBehaviorState::cornerLoop; }},
      {"rule recoveryState",
       [](auto& c) { c.reactionProfile.rules[0].recoveryState = PetBehaviorState::recover; }},
      {"rule recoveryDelay", [](auto& c) { c.reactionProfile.rules[0].recoveryDelay = 2.5; }},
      {"rule added",
       [](auto& c) { c.reactionProfile.rules.push_back(c.reactionProfile.rules[0]); }},
  };
  const CharacterDefinition base = expectedCat();
  for (const auto& [what, change] : changes) {
    CharacterDefinition changed = base;
    change(changed);
    EXPECT_NE(changed, base) << what;
    EXPECT_NE(hashOf(changed), hashOf(base)) << what;
  }
}

TEST(ReactionRule, SwappedStatesAreADifferentRule) {
  const ReactionRule rule{2, PetBehaviorState::scaredRun, PetBehaviorState::idleWalk, 1.0};
  const ReactionRule swapped{2, PetBehaviorState::idleWalk, PetBehaviorState::scaredRun, 1.0};
  EXPECT_NE(rule, swapped);
  EXPECT_NE(std::hash<ReactionRule>{}(rule), std::hash<ReactionRule>{}(swapped));
}

}  // namespace
