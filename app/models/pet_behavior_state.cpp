#include "app/models/pet_behavior_state.h"

#include <ostream>

namespace tumbix {

std::string_view rawValue(PetBehaviorState state) {
  switch (state) {
    case PetBehaviorState::idleWalk:
      return "idleWalk";
    case PetBehaviorState::scaredRun:
      return "scaredRun";
    case PetBehaviorState::cornerLoop:
      return "cornerLoop";
    case PetBehaviorState::attack:
      return "attack";
    case PetBehaviorState::recover:
      return "recover";
  }
  // Reached only by a value cast from outside the enumeration.
  return {};
}

std::optional<PetBehaviorState> petBehaviorStateFromRawValue(std::string_view rawValue) {
  for (PetBehaviorState state : allPetBehaviorStates()) {
    if (tumbix::rawValue(state) == rawValue) return state;
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, PetBehaviorState state) {
  return out << rawValue(state);
}

}  // namespace tumbix
