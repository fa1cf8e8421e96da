#include "app/scene/pet_scene.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/platform/sprite/action.h"

namespace tumbix {

namespace {

const std::string kIdleWalkKey = "idleWalk";
const std::string kScaredRunningKey = "scaredRunning";
const std::string kEscapeSequenceKey = "escapeSequence";
const std::string kScaredKey = "scared";
const std::string kAttackKey = "attack";

constexpr double kUntexturedWidth = 80.0;
constexpr double kPetZPosition = 100.0;
// The walk keeps its own pace whatever clip supplies its frames.
constexpr double kWalkTimePerFrame = 0.13;
constexpr double kRunSpeed = 700.0;  // points per second

// "<prefix>_0001.png": at least four digits, all of them when the number needs more.
std::string frameFileName(const std::string& prefix, std::int64_t number) {
  std::string digits = std::to_string(number);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return prefix + "_" + digits + ".png";
}

bool isWalking(PetBehaviorState state) {
  return state == PetBehaviorState::idleWalk || state == PetBehaviorState::recover;
}

}  // namespace

PetScene::PetScene(sprite::Size size, Bundle bundle) : sprite::Scene(size), bundle_(std::move(bundle)) {
  setBackgroundColor(sprite::Color::clear());
  setScaleMode(sprite::ScaleMode::resizeFill);
}

std::shared_ptr<PetScene> PetScene::create(sprite::Size size, Bundle bundle) {
  return std::shared_ptr<PetScene>(new PetScene(size, std::move(bundle)));
}

std::shared_ptr<PetScene> PetScene::create(const sprite::SceneArchive& archive, Bundle bundle) {
  if (!archive.size) return nullptr;
  return create(*archive.size, std::move(bundle));
}

void PetScene::didMove(sprite::View& view) {
  sprite::Scene::didMove(view);
  setBackgroundColor(sprite::Color::clear());
  if (petNode) return;
  setupPetNode();
  if (!currentCharacter) return;
  dispatch(currentBehaviorState);
}

void PetScene::setupPetNode() {
  const auto frames = textures(clip(PetBehaviorState::idleWalk));
  std::optional<sprite::Texture> texture;
  if (!frames.empty()) texture = frames.front();
  const auto size = spriteSize(texture);
  petNode = std::make_shared<sprite::Node>(texture, sprite::Color::clear(), size);
  petNode->setPosition({frame().midX(), groundLineY(size.height)});
  petNode->setZPosition(kPetZPosition);
  addChild(petNode);
}

void PetScene::apply(const CharacterDefinition& character, PetBehaviorState state) {
  currentCharacter = character;
  currentBehaviorState = state;
  if (!petNode) return;
  dispatch(state);
}

void PetScene::dispatch(PetBehaviorState state) {
  switch (state) {
    case PetBehaviorState::idleWalk:
    case PetBehaviorState::recover:
      startIdleWalk();
      return;
    case PetBehaviorState::scaredRun:
      startScaredRun();
      return;
    case PetBehaviorState::cornerLoop:
      playLoopingAnimation(PetBehaviorState::cornerLoop, kScaredKey, true);
      return;
    case PetBehaviorState::attack:
      playLoopingAnimation(PetBehaviorState::attack, kAttackKey, true);
      return;
  }
}

std::optional<AnimationClip> PetScene::clip(PetBehaviorState state) const {
  if (!currentCharacter) return std::nullopt;
  const auto& animations = currentCharacter->animations;
  if (auto found = animations.find(state); found != animations.end()) return found->second;
  if (auto walk = animations.find(PetBehaviorState::idleWalk); walk != animations.end()) return walk->second;
  return std::nullopt;
}

sprite::Size PetScene::spriteSize(const std::optional<sprite::Texture>& texture) {
  if (texture && texture->size().height > 0) {
    return {texture->size().width / texture->size().height * petHeight, petHeight};
  }
  return {kUntexturedWidth, petHeight};
}

double PetScene::groundLineY(double spriteHeight) const { return frame().minY() + spriteHeight * 0.5 + groundInset; }

std::vector<sprite::Texture> PetScene::textures(const std::optional<AnimationClip>& clip) {
  if (!clip) return {};
  if (auto cached = frameCache.find(*clip); cached != frameCache.end()) return cached->second;
  // Cached even when empty, so missing images are looked for once per scene.
  auto frames = loadFrames(*clip);
  frameCache.emplace(*clip, frames);
  return frames;
}

std::vector<sprite::Texture> PetScene::loadFrames(const AnimationClip& clip) const {
  std::vector<sprite::Texture> frames;
  for (std::int64_t number = 1; number <= clip.frameCount; ++number) {
    const auto name = frameFileName(clip.filePrefix, number);
    auto path = bundle_.urlForResource(name, "", clip.resourceSubdirectory);
    if (!path) path = bundle_.urlForResource(name);
    if (!path) continue;
    if (auto texture = sprite::Texture::fromFile(*path)) frames.push_back(std::move(*texture));
  }
  return frames;
}

void PetScene::standOnGroundLine() {
  petNode->setPosition({petNode->position().x, groundLineY(petNode->size().height)});
}

void PetScene::showFirstFrame(const std::vector<sprite::Texture>& frames) {
  petNode->setTexture(frames.front());
  petNode->setSize(spriteSize(frames.front()));
}

void PetScene::loop(const std::vector<sprite::Texture>& frames, double timePerFrame, const std::string& key) {
  petNode->run(sprite::Action::repeatForever(sprite::Action::animate(frames, timePerFrame)), key);
}

void PetScene::startIdleWalk() {
  if (!petNode) return;
  petNode->removeAllActions();
  standOnGroundLine();
  refreshWalkAnimation(true);
}

void PetScene::refreshWalkAnimation(bool force) {
  if (!petNode) return;
  const auto frames = textures(clip(PetBehaviorState::idleWalk));
  if (frames.empty()) {
    petNode->removeAction(kIdleWalkKey);
    return;
  }
  const bool movingRight = velocity.dx >= 0;
  if (!force && movingRight == isFacingRight && petNode->action(kIdleWalkKey)) return;
  petNode->removeAction(kIdleWalkKey);
  isFacingRight = movingRight;
  petNode->setXScale(movingRight ? 1 : -1);
  petNode->setYScale(1);
  showFirstFrame(frames);
  loop(frames, kWalkTimePerFrame, kIdleWalkKey);
}

void PetScene::startScaredRun() {
  if (!petNode) return;
  petNode->removeAllActions();
  const auto runClip = clip(PetBehaviorState::scaredRun);
  const auto runFrames = textures(runClip);
  const auto cornerFrames = textures(clip(PetBehaviorState::cornerLoop));
  if (runFrames.empty()) {
    startIdleWalk();
    return;
  }

  // Measured before the run's frames resize the sprite: the target keeps the old half
  // width from the edge, and the per-frame clamp settles the rest once the move ends.
  const double halfWidth = petNode->size().width * 0.5;
  const double minY = frame().minY();
  const double height = petNode->size().height;

  const double targetX = isFacingRight ? frame().maxX() - halfWidth : frame().minX() + halfWidth;
  const double dx = targetX - petNode->position().x;
  const double currentY = petNode->position().y;
  isFacingRight = dx > 0;
  petNode->setXScale(isFacingRight ? 1 : -1);
  petNode->setYScale(1);
  showFirstFrame(runFrames);

  const double targetY = minY + height * 0.5 + groundInset;
  loop(runFrames, runClip->frameDuration, kScaredRunningKey);

  const double dy = targetY - currentY;
  auto move = sprite::Action::moveTo({targetX, targetY}, std::sqrt(dx * dx + dy * dy) / kRunSpeed);
  move.setTimingMode(sprite::TimingMode::easeOut);
  // The scene held weakly: a run outliving its scene must not keep it alive.
  std::weak_ptr<PetScene> weakSelf = std::static_pointer_cast<PetScene>(shared_from_this());
  auto completion = [weakSelf, cornerFrames] {
    if (auto self = weakSelf.lock()) self->finishEscape(cornerFrames);
  };
  petNode->run(sprite::Action::sequence({move, sprite::Action::run(completion)}), kEscapeSequenceKey);
}

void PetScene::finishEscape(const std::vector<sprite::Texture>& cornerFrames) {
  if (!petNode) return;
  if (currentBehaviorState != PetBehaviorState::scaredRun) return;
  petNode->removeAction(kScaredRunningKey);
  // Only the scene moves on; the view model publishes its own next state later.
  currentBehaviorState = PetBehaviorState::cornerLoop;
  if (cornerFrames.empty()) {
    startIdleWalk();
    return;
  }
  // The frames came from this clip when the run started, and any change of character
  // since then would have dropped this completion, so the clip is still there.
  const auto cornerClip = clip(PetBehaviorState::cornerLoop);
  const double timePerFrame = cornerClip ? cornerClip->frameDuration : kWalkTimePerFrame;
  showFirstFrame(cornerFrames);
  loop(cornerFrames, timePerFrame, kScaredKey);
}

void PetScene::playLoopingAnimation(PetBehaviorState state, const std::string& key, bool restart) {
  if (!petNode) return;
  const auto stateClip = clip(state);
  const auto frames = textures(stateClip);
  if (frames.empty()) {
    startIdleWalk();
    return;
  }
  if (!restart && petNode->action(key)) return;
  petNode->removeAllActions();
  standOnGroundLine();
  showFirstFrame(frames);
  loop(frames, stateClip->frameDuration, key);
}

void PetScene::update(double currentTime) {
  if (lastUpdateTime == 0) {
    lastUpdateTime = currentTime;
    return;
  }
  const double dt = currentTime - lastUpdateTime;
  lastUpdateTime = currentTime;
  if (!petNode) return;

  // One half width for the whole frame, even after the walk refresh below resizes the sprite.
  const double halfWidth = petNode->size().width * 0.5;
  const auto bounds = frame();

  if (isWalking(currentBehaviorState)) {
    petNode->setPosition({petNode->position().x + velocity.dx * dt, petNode->position().y});
    standOnGroundLine();
    const double x = petNode->position().x;
    // The sides set the direction's sign rather than flipping it, so a pet already
    // heading back inwards keeps going.
    if (x + halfWidth >= bounds.maxX()) {
      velocity.dx = -std::abs(velocity.dx);
    } else if (x - halfWidth <= bounds.minX()) {
      velocity.dx = std::abs(velocity.dx);
    }
    refreshWalkAnimation(false);
  }

  // Left bound last, so a scene narrower than the sprite keeps its left edge in view.
  const double x = std::max(bounds.minX() + halfWidth, std::min(petNode->position().x, bounds.maxX() - halfWidth));
  petNode->setPosition({x, petNode->position().y});
  standOnGroundLine();
}

}  // namespace tumbix
