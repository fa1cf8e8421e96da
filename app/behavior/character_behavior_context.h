#pragma once

#include <cstdint>

#include "app/models/pet_behavior_state.h"
#include "app/platform/date.h"

namespace tumbix {

// The pet's running behaviour record. The view model holds it and the engine updates
// it at every accepted hit; it is all the memory the engine has between hits.
struct CharacterBehaviorContext {
  PetBehaviorState currentState = PetBehaviorState::idleWalk;
  std::int64_t hitCountWithinWindow = 0;
  // The distant past guarantees that the first hit after a fresh start opens a new combo.
  Date lastHitAt = Date::distantPast();

  // The record the view model starts with and returns to on every change of character.
  static constexpr CharacterBehaviorContext fresh() { return {}; }

  bool operator==(const CharacterBehaviorContext&) const = default;
};

}  // namespace tumbix
