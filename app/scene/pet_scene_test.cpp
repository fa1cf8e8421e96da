#include "app/scene/pet_scene.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/scene/pet_scene_test_support.h"

namespace tumbix {
namespace {

using testing::fixtureCharacter;
using testing::kCornerClip;
using testing::kWalkClip;
using testing::Stage;
using testing::TempBundle;
using Keys = std::vector<std::string>;

TEST(PetScene, PresentedBeforeAnyCharacterStandsAnEmptySpriteAtTheBottomMiddle) {
  Stage stage({1000, 600});
  const auto& node = stage.scene->petNode;
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(stage.scene->children().size(), 1u);
  EXPECT_FALSE(node->texture().has_value());
  EXPECT_EQ(node->color(), sprite::Color::clear());
  EXPECT_EQ(node->size(), (sprite::Size{80, 120}));
  EXPECT_EQ(node->position(), (sprite::Point{500, 84}));
  EXPECT_EQ(node->zPosition(), 100);
  EXPECT_FALSE(node->hasActions());
  EXPECT_EQ(stage.scene->backgroundColor(), sprite::Color::clear());
}

TEST(PetScene, AnArchiveWithoutASceneGivesNoScene) {
  TempBundle files;
  EXPECT_EQ(PetScene::create(sprite::SceneArchive{}, files.bundle()), nullptr);
  const auto scene = PetScene::create(sprite::SceneArchive{sprite::Size{300, 200}}, files.bundle());
  ASSERT_NE(scene, nullptr);
  EXPECT_EQ(scene->size(), (sprite::Size{300, 200}));
  EXPECT_EQ(scene->petNode, nullptr);
}

TEST(PetScene, ApplyBeforePresentationWaitsForItThenDispatchesTheStoredState) {
  TempBundle files;
  files.writeClip(kWalkClip, 50, 60);
  files.writeClip(kCornerClip, 90, 60);
  auto scene = PetScene::create({1000, 600}, files.bundle());
  scene->apply(fixtureCharacter(), PetBehaviorState::cornerLoop);
  EXPECT_EQ(scene->petNode, nullptr);
  EXPECT_EQ(scene->frameCache.size(), 0u);

  sprite::View view({1000, 600});
  view.presentScene(scene);
  ASSERT_NE(scene->petNode, nullptr);
  // The sprite is made from the walk frames, then the corner loop takes over.
  EXPECT_TRUE(scene->frameCache.contains(kWalkClip));
  const auto corner = scene->textures(kCornerClip);
  ASSERT_EQ(corner.size(), 2u);
  EXPECT_EQ(scene->petNode->texture(), corner[0]);
  EXPECT_EQ(scene->petNode->size(), (sprite::Size{180, 120}));
  EXPECT_EQ(scene->petNode->actionKeys(), Keys{"scared"});
}

TEST(PetScene, PresentingAgainKeepsTheSpriteAndItsRunningLoop) {
  Stage stage;
  stage.scene->apply(fixtureCharacter(), PetBehaviorState::idleWalk);
  stage.scene->step(1.0);
  stage.scene->step(1.3);
  const auto node = stage.scene->petNode;
  const auto walk = stage.frames(kWalkClip);
  ASSERT_EQ(node->texture(), walk[2]);

  stage.view.presentScene(stage.scene);
  sprite::View other({1000, 600});
  other.presentScene(stage.scene);
  stage.scene->step(1.31);
  EXPECT_EQ(stage.scene->petNode, node);
  EXPECT_EQ(stage.scene->children().size(), 1u);
  EXPECT_EQ(node->texture(), walk[2]);
  EXPECT_EQ(stage.keys(), Keys{"idleWalk"});
}

TEST(PetScene, EachStateStartsItsOwnActions) {
  struct Row {
    PetBehaviorState state;
    Keys keys;
  };
  for (const auto& row : {Row{PetBehaviorState::idleWalk, {"idleWalk"}},
                          Row{PetBehaviorState::recover, {"idleWalk"}},
                          Row{PetBehaviorState::scaredRun, {"scaredRunning", "escapeSequence"}},
                          Row{PetBehaviorState::cornerLoop, {"scared"}},
                          Row{PetBehaviorState::attack, {"attack"}}}) {
    Stage stage;
    stage.scene->apply(fixtureCharacter(), PetBehaviorState::attack);
    stage.scene->apply(fixtureCharacter(), row.state);
    EXPECT_EQ(stage.keys(), row.keys) << row.state;
  }
}

TEST(PetScene, TheSamePairAppliedAgainRestartsItsLoop) {
  Stage stage;
  stage.scene->apply(fixtureCharacter(), PetBehaviorState::cornerLoop);
  stage.scene->step(1.0);
  stage.scene->step(1.1);
  const auto corner = stage.frames(kCornerClip);
  ASSERT_EQ(stage.scene->petNode->texture(), corner[1]);
  stage.scene->apply(fixtureCharacter(), PetBehaviorState::cornerLoop);
  stage.scene->step(1.15);
  EXPECT_EQ(stage.scene->petNode->texture(), corner[0]);
}

TEST(PetScene, ClipFallsBackToTheWalkAndIsAbsentWithoutOne) {
  TempBundle files;
  auto scene = PetScene::create({1000, 600}, files.bundle());
  EXPECT_EQ(scene->clip(PetBehaviorState::idleWalk), std::nullopt);

  auto walkOnly = fixtureCharacter();
  walkOnly.animations.erase(PetBehaviorState::scaredRun);
  scene->apply(walkOnly, PetBehaviorState::idleWalk);
  EXPECT_EQ(scene->clip(PetBehaviorState::scaredRun), kWalkClip);

  scene->apply(CharacterDefinition{.id = "bare"}, PetBehaviorState::idleWalk);
  EXPECT_EQ(scene->clip(PetBehaviorState::attack), std::nullopt);
  EXPECT_TRUE(scene->textures(scene->clip(PetBehaviorState::attack)).empty());
  EXPECT_TRUE(scene->frameCache.empty());
}

TEST(PetScene, SpriteSizeKeepsTheTexturesAspectAt120PointsHigh) {
  struct Row {
    std::optional<sprite::Texture> texture;
    sprite::Size size;
  };
  for (const auto& row : {Row{std::nullopt, {80, 120}}, Row{sprite::Texture::blank({64, 48}), {160, 120}},
                          Row{sprite::Texture::blank({64, 0}), {80, 120}}}) {
    const auto size = PetScene::spriteSize(row.texture);
    EXPECT_DOUBLE_EQ(size.width, row.size.width);
    EXPECT_EQ(size.height, row.size.height);
  }
}

TEST(PetSceneFrames, AMissingFrameIsSkippedAndTheCacheAnswersFromThenOn) {
  TempBundle files;
  const AnimationClip clip{"Characters/t", "t", 3, 0.1};
  files.writeImage("Characters/t/t_0001.png", 10, 10);
  files.writeImage("Characters/t/t_0003.png", 30, 10);
  auto scene = PetScene::create({1000, 600}, files.bundle());
  const auto first = scene->textures(clip);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].size().width, 10);
  EXPECT_EQ(first[1].size().width, 30);

  std::filesystem::remove_all(files.root() / "Characters");
  EXPECT_EQ(scene->textures(clip), first);
}

TEST(PetSceneFrames, TheCacheKeyIsTheWholeClipAndAnEmptyResultIsKeptToo) {
  TempBundle files;
  const AnimationClip slow{"Characters/t", "t", 1, 0.2};
  const AnimationClip fast{"Characters/t", "t", 1, 0.1};
  const AnimationClip absent{"Characters/t", "none", 1, 0.1};
  files.writeImage("Characters/t/t_0001.png", 10, 10);
  auto scene = PetScene::create({1000, 600}, files.bundle());

  const auto slowFrames = scene->textures(slow);
  const auto fastFrames = scene->textures(fast);
  EXPECT_TRUE(scene->textures(absent).empty());
  EXPECT_EQ(scene->frameCache.size(), 3u);
  ASSERT_EQ(slowFrames.size(), 1u);
  ASSERT_EQ(fastFrames.size(), 1u);
  EXPECT_FALSE(slowFrames[0] == fastFrames[0]) << "each clip loads its own frames";

  files.writeImage("Characters/t/none_0001.png", 10, 10);
  std::filesystem::remove(files.root() / "Characters/t/t_0001.png");
  EXPECT_EQ(scene->textures(slow), slowFrames);
  EXPECT_EQ(scene->textures(fast), fastFrames);
  EXPECT_TRUE(scene->textures(absent).empty());
}

TEST(PetSceneFrames, NamesUseAtLeastFourDigitsAndFallBackToTheResourceRoot) {
  TempBundle files;
  const AnimationClip clip{"Characters/big", "big", 12345, 0.1};
  files.writeImage("Characters/big/big_0002.png", 20, 10);
  files.writeImage("big_0002.png", 99, 10);  // shadowed by the subdirectory's copy
  files.writeText("Characters/big/big_0003.png", "not an image");
  files.writeImage("big_0007.png", 7, 10);
  files.writeImage("Characters/big/big_12345.png", 45, 10);
  files.writeImage("Characters/big/big_012345.png", 46, 10);
  auto scene = PetScene::create({1000, 600}, files.bundle());

  std::vector<double> widths;
  for (const auto& texture : scene->loadFrames(clip)) widths.push_back(texture.size().width);
  EXPECT_EQ(widths, (std::vector<double>{20, 7, 45}));
}

TEST(PetSceneFrames, TheCatsWalkGivesA167PointSprite) {
  sprite::View view({1000, 600});
  auto scene = PetScene::create({1000, 600}, Bundle(TUMBIX_RESOURCES));
  view.presentScene(scene);
  scene->apply(CharacterDefinition::cat(), PetBehaviorState::idleWalk);
  const auto walk = scene->textures(scene->clip(PetBehaviorState::idleWalk));
  ASSERT_EQ(walk.size(), 4u);
  EXPECT_EQ(walk[0].size(), (sprite::Size{334, 240}));
  EXPECT_EQ(scene->petNode->texture(), walk[0]);
  EXPECT_DOUBLE_EQ(scene->petNode->size().width, 334.0 / 240.0 * 120.0);

  scene->apply(CharacterDefinition::cat(), PetBehaviorState::scaredRun);
  EXPECT_EQ(scene->textures(scene->clip(PetBehaviorState::scaredRun)).size(), 16u);
  EXPECT_EQ(scene->textures(scene->clip(PetBehaviorState::cornerLoop)).size(), 16u);
}

}  // namespace
}  // namespace tumbix
