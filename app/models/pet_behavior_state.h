#pragma once

#include <array>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace tumbix {

// What the pet is doing; the scene picks the clip and the motion from it.
enum class PetBehaviorState {
  idleWalk,
  scaredRun,
  cornerLoop,
  attack,
  recover,
};

// Every case in declaration order, which is also the order menus and tests rely on.
inline constexpr std::array<PetBehaviorState, 5> allPetBehaviorStates() {
  return {PetBehaviorState::idleWalk, PetBehaviorState::scaredRun, PetBehaviorState::cornerLoop,
          PetBehaviorState::attack, PetBehaviorState::recover};
}

// The text form is the case's own name, so saved or logged states read back unchanged.
std::string_view rawValue(PetBehaviorState state);

// Only an exact, case-sensitive match of a text form names a state.
std::optional<PetBehaviorState> petBehaviorStateFromRawValue(std::string_view rawValue);

// Lets logs and test failures show the name rather than a number.
std::ostream& operator<<(std::ostream& out, PetBehaviorState state);

}  // namespace tumbix
