#pragma once

#include "app/behavior/character_behavior_context.h"
#include "app/behavior/character_behavior_resolution.h"
#include "app/models/character_definition.h"
#include "app/platform/date.h"

namespace tumbix {

// Turns one accepted hit into the pet's reaction. Stateless: the continuity lives in
// the caller's context, and scheduling the recovery and playing the sound are the
// caller's too.
class CharacterBehaviorEngine {
 public:
  // Counts the hit at `now` into the combo, picks the rule the combo reaches from the
  // character's reaction profile, records the hit in `context` and returns the rule's
  // reaction. `now` must be the time the caller debounced the hit with.
  //
  // A profile without rules has nothing to react with: the hit is still counted and
  // recorded, the pet stays in its current state (immediate and recovery state both),
  // the recovery is due at once and the sound still plays, as it does for every hit.
  CharacterBehaviorResolution resolve(const CharacterDefinition& character,
                                      CharacterBehaviorContext& context, Date now) const;
};

}  // namespace tumbix
