#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "app/models/animation_clip.h"
#include "app/models/hash_combine.h"
#include "app/models/pet_behavior_state.h"
#include "app/models/reaction_profile.h"

namespace tumbix {

// One character the user can choose. Lists and selections identify a character by
// `id` alone; == and the hash cover every field, so a renamed copy is the same
// character but a different value.
struct CharacterDefinition {
  std::string id;
  std::string displayName;
  // Ordered so that equality and hashing walk the entries the same way every time.
  // A state may have no clip.
  std::map<PetBehaviorState, AnimationClip> animations;
  std::string reactionSoundResourcePath;  // relative to the app's resources
  ReactionProfile reactionProfile;

  // The built-in cat, made on first use and shared for the life of the process.
  static const CharacterDefinition& cat();

  bool operator==(const CharacterDefinition&) const = default;
};

}  // namespace tumbix

template <>
struct std::hash<tumbix::CharacterDefinition> {
  std::size_t operator()(const tumbix::CharacterDefinition& character) const {
    std::size_t seed = 0;
    tumbix::hashCombine(seed, character.id);
    tumbix::hashCombine(seed, character.displayName);
    tumbix::hashCombine(seed, character.animations.size());
    for (const auto& [state, clip] : character.animations) {
      tumbix::hashCombine(seed, state);
      tumbix::hashCombine(seed, clip);
    }
    tumbix::hashCombine(seed, character.reactionSoundResourcePath);
    tumbix::hashCombine(seed, character.reactionProfile);
    return seed;
  }
};
