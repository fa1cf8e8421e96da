#include "app/behavior/character_behavior_engine.h"

#include <algorithm>
#include <vector>

namespace tumbix {

CharacterBehaviorResolution CharacterBehaviorEngine::resolve(const CharacterDefinition& character,
                                                             CharacterBehaviorContext& context,
                                                             Date now) const {
  const ReactionProfile& profile = character.reactionProfile;

  // Only a gap longer than the window breaks the combo. A hit stamped before the last
  // one (the wall clock was set back) gives a negative gap and so continues it.
  if (now.timeIntervalSince(context.lastHitAt) > profile.comboWindowSeconds) {
    context.hitCountWithinWindow = 0;
  }
  context.hitCountWithinWindow += 1;
  context.lastHitAt = now;

  if (profile.rules.empty()) {
    return {context.currentState, context.currentState, 0, true};
  }

  // The profile's order is the tie-break among equal requirements and names the
  // fallback, so sort a copy and keep equal requirements in profile order.
  std::vector<ReactionRule> byRequirement = profile.rules;
  std::stable_sort(byRequirement.begin(), byRequirement.end(),
                   [](const ReactionRule& a, const ReactionRule& b) {
                     return a.requiredHitCount > b.requiredHitCount;
                   });
  const auto reached =
      std::find_if(byRequirement.begin(), byRequirement.end(), [&](const ReactionRule& rule) {
        return rule.requiredHitCount <= context.hitCountWithinWindow;
      });
  // Below every requirement the profile's first rule applies, not the easiest one.
  const ReactionRule& rule = reached != byRequirement.end() ? *reached : profile.rules.front();

  context.currentState = rule.immediateState;
  return {rule.immediateState, rule.recoveryState, rule.recoveryDelay, true};
}

}  // namespace tumbix
