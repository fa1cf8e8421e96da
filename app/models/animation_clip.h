#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/models/hash_combine.h"

namespace tumbix {

// One animation of a character: frames <filePrefix>_0001.png onward in a resource
// subdirectory. The scene caches loaded frames by the whole clip, hence the hash.
struct AnimationClip {
  std::string resourceSubdirectory;
  std::string filePrefix;
  // Frames are numbered from 1; a clip holds at least one.
  std::int64_t frameCount = 1;
  double frameDuration = 0;  // seconds per frame

  bool operator==(const AnimationClip&) const = default;
};

}  // namespace tumbix

template <>
struct std::hash<tumbix::AnimationClip> {
  std::size_t operator()(const tumbix::AnimationClip& clip) const {
    std::size_t seed = 0;
    tumbix::hashCombine(seed, clip.resourceSubdirectory);
    tumbix::hashCombine(seed, clip.filePrefix);
    tumbix::hashCombine(seed, clip.frameCount);
    tumbix::hashCombine(seed, clip.frameDuration);
    return seed;
  }
};
