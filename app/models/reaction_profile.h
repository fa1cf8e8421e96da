#pragma once

#include <cstddef>
#include <vector>

#include "app/models/hash_combine.h"
#include "app/models/reaction_rule.h"

namespace tumbix {

// A character's whole reaction to hits. The order of `rules` matters: it breaks ties
// between equal requirements and names the fallback rule.
struct ReactionProfile {
  // Largest gap between two hits, in seconds, that still counts them in one combo.
  double comboWindowSeconds = 0;
  std::vector<ReactionRule> rules;

  bool operator==(const ReactionProfile&) const = default;
};

}  // namespace tumbix

template <>
struct std::hash<tumbix::ReactionProfile> {
  std::size_t operator()(const tumbix::ReactionProfile& profile) const {
    std::size_t seed = 0;
    tumbix::hashCombine(seed, profile.comboWindowSeconds);
    tumbix::hashCombine(seed, profile.rules.size());
    for (const auto& rule : profile.rules) tumbix::hashCombine(seed, rule);
    return seed;
  }
};
