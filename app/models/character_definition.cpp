#include "app/models/character_definition.h"

namespace tumbix {

const CharacterDefinition& CharacterDefinition::cat() {
  // A function-local static: built on first use, thread-safely, and never destroyed
  // before anything that still refers to it at exit. No rule of the cat leads to
  // attack or recover, so it carries no clip for them.
  static const CharacterDefinition cat{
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
      .reactionProfile =
          {
              .comboWindowSeconds = 1.5,
              .rules = {{1, PetBehaviorState::scaredRun, PetBehaviorState::idleWalk, 3.0}},
          },
  };
  return cat;
}

}  // namespace tumbix
