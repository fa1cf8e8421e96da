#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/models/animation_clip.h"
#include "app/models/character_definition.h"
#include "app/models/pet_behavior_state.h"
#include "app/platform/bundle.h"
#include "app/platform/sprite/geometry.h"
#include "app/platform/sprite/node.h"
#include "app/platform/sprite/scene.h"
#include "app/platform/sprite/texture.h"
#include "app/platform/sprite/view.h"

namespace tumbix {

// The scene that draws the pet: one sprite on a ground line near the bottom, walking,
// running to an edge when scared, and looping there. Scenes exist only behind shared
// pointers, because the end of a scared run holds its scene weakly.
//
// For a painter: `petNode` (absent until the first presentation) is the only child;
// draw its texture's image over `petNode->frame()`, mirrored when its xScale is
// negative, and compare what it would draw (texture, frame, mirroring) with the last
// painted one to know what to repaint after each `step(time)`.
class PetScene : public sprite::Scene {
 public:
  static constexpr double petHeight = 120.0;
  static constexpr double groundInset = 24.0;

  // The overlay's path: a scene of the view's size.
  static std::shared_ptr<PetScene> create(sprite::Size size, Bundle bundle = Bundle::main());
  // The unarchiving path; nothing when the archive holds no scene. The app never uses it.
  static std::shared_ptr<PetScene> create(const sprite::SceneArchive& archive, Bundle bundle = Bundle::main());

  // Creates the sprite at the first presentation and starts the stored state; later
  // presentations leave the sprite and its actions alone.
  void didMove(sprite::View& view) override;
  // Per frame: the walking movement, the turn at the sides, the clamp into the scene and
  // the ground line.
  void update(double currentTime) override;

  // Stores the pair and, once the sprite exists, restarts the state's operation, also
  // for a pair equal to the last one.
  void apply(const CharacterDefinition& character, PetBehaviorState state);

  void setupPetNode();
  // The current character's clip for the state, else its idleWalk clip.
  std::optional<AnimationClip> clip(PetBehaviorState state) const;
  // 120 points high; as wide as the texture's aspect gives, or 80 without a usable one.
  static sprite::Size spriteSize(const std::optional<sprite::Texture>& texture);
  // The y of a standing sprite's centre.
  double groundLineY(double spriteHeight) const;
  // The clip's frames, from the cache or loaded once; empty without a clip.
  std::vector<sprite::Texture> textures(const std::optional<AnimationClip>& clip);
  std::vector<sprite::Texture> loadFrames(const AnimationClip& clip) const;

  // The operations below do nothing while `petNode` is absent.
  void startIdleWalk();
  void refreshWalkAnimation(bool force);
  void startScaredRun();
  void finishEscape(const std::vector<sprite::Texture>& cornerFrames);
  void playLoopingAnimation(PetBehaviorState state, const std::string& key, bool restart);

  // Open to the overlay and to tests, which read and arrange them.
  std::shared_ptr<sprite::Node> petNode;
  sprite::Vector velocity{110.0, 0.0};  // only dx is used
  double lastUpdateTime = 0;            // 0: no frame yet
  bool isFacingRight = true;
  std::optional<CharacterDefinition> currentCharacter;
  PetBehaviorState currentBehaviorState = PetBehaviorState::idleWalk;
  std::unordered_map<AnimationClip, std::vector<sprite::Texture>> frameCache;

 private:
  PetScene(sprite::Size size, Bundle bundle);

  void dispatch(PetBehaviorState state);
  void standOnGroundLine();
  void showFirstFrame(const std::vector<sprite::Texture>& frames);
  void loop(const std::vector<sprite::Texture>& frames, double timePerFrame, const std::string& key);

  Bundle bundle_;
};

}  // namespace tumbix
