/*
 * Checks that the pet behavior states are listed in a fixed order, that each converts to its text
 * form and back unchanged, and that only exact text converts.
 */
#include "app/models/pet_behavior_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tumbix::PetBehaviorState;
using tumbix::petBehaviorStateFromRawValue;
using tumbix::rawValue;

TEST(PetBehaviorState, AllCasesInOrderEachNamedByItsTextForm) {
  std::vector<std::string> names;
  for (PetBehaviorState state : tumbix::allPetBehaviorStates()) {
    names.emplace_back(rawValue(state));
    // Round trip: reading a state's own text form must give back that same state.
    EXPECT_EQ(petBehaviorStateFromRawValue(rawValue(state)), state);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"idleWalk", "scaredRun", "cornerLoop", "attack", "recover"}));
}

TEST(PetBehaviorState, OnlyTheExactTextFormNamesAState) {
  EXPECT_EQ(petBehaviorStateFromRawValue("scaredRun"), PetBehaviorState::scaredRun);
  // Changed case, underscores, empty text, a trailing space and lowercase all fail, so the text is
  // neither trimmed nor case-folded.
  for (std::string_view text : {"ScaredRun", "scared_run", "", "scaredRun ", "scaredrun"}) {
    EXPECT_EQ(petBehaviorStateFromRawValue(text), std::nullopt) << '"' << text << '"';
  }
}

}  // namespace
