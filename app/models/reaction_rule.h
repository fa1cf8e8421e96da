#pragma once

#include <cstddef>
#include <cstdint>

#include "app/models/hash_combine.h"
#include "app/models/pet_behavior_state.h"

namespace tumbix {

// How a character reacts once a combo reaches requiredHitCount hits: it enters
// immediateState at once and recoveryState recoveryDelay seconds after the hit.
struct ReactionRule {
  std::int64_t requiredHitCount = 1;
  PetBehaviorState immediateState = PetBehaviorState::idleWalk;
  PetBehaviorState recoveryState = PetBehaviorState::idleWalk;
  double recoveryDelay = 0;

  bool operator==(const ReactionRule&) const = default;
};

}  // namespace tumbix

template <>
struct std::hash<tumbix::ReactionRule> {
  std::size_t operator()(const tumbix::ReactionRule& rule) const {
    std::size_t seed = 0;
    tumbix::hashCombine(seed, rule.requiredHitCount);
    tumbix::hashCombine(seed, rule.immediateState);
    tumbix::hashCombine(seed, rule.recoveryState);
    tumbix::hashCombine(seed, rule.recoveryDelay);
    return seed;
  }
};
