#pragma once

#include "app/models/pet_behavior_state.h"

namespace tumbix {

// What one hit leads to: a state now, another recoveryDelay seconds later, and
// whether to play the character's reaction sound.
struct CharacterBehaviorResolution {
  PetBehaviorState immediateState = PetBehaviorState::idleWalk;
  PetBehaviorState recoveryState = PetBehaviorState::idleWalk;
  double recoveryDelay = 0;
  bool shouldPlaySound = true;

  bool operator==(const CharacterBehaviorResolution&) const = default;
};

}  // namespace tumbix
