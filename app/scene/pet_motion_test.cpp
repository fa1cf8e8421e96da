#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/platform/sprite/action.h"
#include "app/scene/pet_scene.h"
#include "app/scene/pet_scene_test_support.h"

// The scene's frame runs from x 0 to 1000 and the fixture's sprite is 100 points wide,
// so the pet's centre stays between 50 and 950; the ground line is at y 84.
namespace tumbix {
namespace {

using testing::fixtureCharacter;
using testing::kCornerClip;
using testing::kRunClip;
using testing::kWalkClip;
using testing::Stage;
using Keys = std::vector<std::string>;

TEST(PetMotion, TheFirstFrameOnlyRecordsItsTime) {
  Stage stage;
  stage.scene->apply(fixtureCharacter(), PetBehaviorState::idleWalk);
  stage.placeAt(990);
  stage.scene->step(0.0);  // a time of 0 is not taken as a previous frame
  EXPECT_EQ(stage.scene->lastUpdateTime, 0.0);
  stage.scene->step(5.0);
  EXPECT_EQ(stage.scene->lastUpdateTime, 5.0);
  EXPECT_EQ(stage.scene->petNode->position().x, 990);
  stage.scene->step(5.5);
  EXPECT_EQ(stage.scene->petNode->position().x, 950);
}

TEST(PetMotion, WalkingMovesByVelocityAndTurnsAtTheSides) {
  struct Row {
    const char* name;
    double x;
    double dx;
    double dt;
    double expectedX;
    double expectedDx;
  };
  const Row rows[] = {
      {"a step", 500, 110, 0.5, 555, 110},
      {"past the right side, then clamped", 940, 110, 0.1, 950, -110},
      {"exactly at the right side", 895, 110, 0.5, 950, -110},
      {"exactly at the left side", 105, -110, 0.5, 50, 110},
      {"already heading left at the right side", 1010, -110, 0.5, 950, -110},
  };
  for (const auto state : {PetBehaviorState::idleWalk, PetBehaviorState::recover}) {
    for (const auto& row : rows) {
      Stage stage;
      stage.scene->velocity.dx = row.dx;
      stage.scene->apply(fixtureCharacter(), state);
      stage.scene->petNode->setPosition({row.x, 300});
      stage.scene->lastUpdateTime = 10.0;
      stage.scene->step(10.0 + row.dt);
      const auto& node = *stage.scene->petNode;
      SCOPED_TRACE(std::string(row.name) + ", " + std::string(rawValue(state)));
      EXPECT_DOUBLE_EQ(node.position().x, row.expectedX);
      EXPECT_EQ(node.position().y, 84);
      EXPECT_EQ(stage.scene->velocity.dx, row.expectedDx);
      EXPECT_EQ(stage.scene->isFacingRight, row.expectedDx > 0);
      EXPECT_EQ(node.xScale(), row.expectedDx > 0 ? 1 : -1);
      EXPECT_EQ(stage.keys(), Keys{"idleWalk"});
    }
  }
}

TEST(PetMotion, TheWalkLoopRunsOnUntilATurnRestartsIt) {
  Stage stage;
  stage.scene->apply(fixtureCharacter(), PetBehaviorState::idleWalk);
  stage.placeAt(500);
  const auto walk = stage.frames(kWalkClip);
  stage.scene->step(10.0);
  stage.scene->step(10.3);  // 0.13 s a frame, whatever the clip says
  EXPECT_EQ(stage.scene->petNode->texture(), walk[2]);

  stage.placeAt(940);
  stage.scene->step(10.4);
  EXPECT_EQ(stage.scene->petNode->texture(), walk[0]);
  EXPECT_EQ(stage.scene->petNode->xScale(), -1);
}

TEST(PetMotion, AWalkRefreshWithNoSpeedFacesRight) {
  Stage stage;
  stage.scene->velocity.dx = -110;
  stage.scene->apply(fixtureCharacter(), PetBehaviorState::idleWalk);
  ASSERT_FALSE(stage.scene->isFacingRight);
  stage.scene->velocity.dx = 0;
  stage.scene->refreshWalkAnimation(false);
  EXPECT_TRUE(stage.scene->isFacingRight);
  EXPECT_EQ(stage.scene->petNode->xScale(), 1);
}

TEST(PetMotion, ASceneNarrowerThanThePetHoldsItAtItsLeftEdgePlusHalfItsWidth) {
  for (const auto state : {PetBehaviorState::idleWalk, PetBehaviorState::cornerLoop}) {
    Stage stage({80, 600});
    stage.scene->apply(fixtureCharacter(), state);
    stage.scene->step(1.0);
    for (double t = 1.25; t <= 3.0; t += 0.25) {
      stage.scene->step(t);
      EXPECT_EQ(stage.scene->petNode->position().x, 50) << state << " at " << t;
    }
  }
}

TEST(PetMotion, TheScaredRunEasesOutToTheSideItFacesThenLoopsTheCorner) {
  struct Row {
    bool facingRight;
    double targetX;
  };
  for (const auto& row : {Row{true, 950}, Row{false, 50}}) {
    SCOPED_TRACE(row.facingRight ? "facing right" : "facing left");
    Stage stage;
    stage.scene->velocity.dx = row.facingRight ? 110 : -110;
    stage.scene->apply(fixtureCharacter(), PetBehaviorState::idleWalk);
    stage.placeAt(300);
    stage.scene->apply(fixtureCharacter(), PetBehaviorState::scaredRun);
    EXPECT_EQ(stage.scene->petNode->xScale(), row.facingRight ? 1 : -1);
    EXPECT_EQ(stage.scene->petNode->texture(), stage.frames(kRunClip)[0]);
    const double duration = std::abs(row.targetX - 300) / 700;

    stage.scene->step(1.0);
    stage.scene->step(1.0 + duration / 2);
    EXPECT_NEAR(stage.scene->petNode->position().x, 300 + (row.targetX - 300) * 0.75, 1e-6);
    stage.scene->step(1.0 + duration * 0.99);
    EXPECT_EQ(stage.scene->currentBehaviorState, PetBehaviorState::scaredRun);
    EXPECT_EQ(stage.keys(), (Keys{"scaredRunning", "escapeSequence"}));

    stage.scene->step(1.0 + duration);
    EXPECT_EQ(stage.scene->petNode->position(), (sprite::Point{row.targetX, 84}));
    EXPECT_EQ(stage.scene->currentBehaviorState, PetBehaviorState::cornerLoop);
    EXPECT_EQ(stage.keys(), Keys{"scared"});
    EXPECT_EQ(stage.scene->petNode->texture(), stage.frames(kCornerClip)[0]);
    EXPECT_EQ(stage.scene->isFacingRight, row.facingRight);
    EXPECT_EQ(stage.scene->velocity.dx, row.facingRight ? 110 : -110);
  }
}

TEST(PetMotion, ARunFromItsOwnTargetFacesLeftAndEndsAtOnce) {
  Stage stage;
  stage.scene->apply(fixtureCharacter(), PetBehaviorState::idleWalk);
  stage.placeAt(950);
  stage.scene->apply(fixtureCharacter(), PetBehaviorState::scaredRun);
  EXPECT_FALSE(stage.scene->isFacingRight);
  EXPECT_EQ(stage.scene->petNode->xScale(), -1);
  stage.scene->step(1.0);
  EXPECT_EQ(stage.scene->currentBehaviorState, PetBehaviorState::cornerLoop);
  EXPECT_EQ(stage.keys(), Keys{"scared"});
  EXPECT_EQ(stage.scene->petNode->xScale(), -1);

  stage.scene->apply(fixtureCharacter(), PetBehaviorState::scaredRun);
  stage.scene->step(2.0);
  stage.scene->step(2.0 + 900.0 / 700);
  EXPECT_EQ(stage.scene->petNode->position().x, 50);
}

TEST(PetMotion, ASecondRunDropsTheFirstRunsCompletion) {
  Stage stage;
  stage.scene->apply(fixtureCharacter(), PetBehaviorState::idleWalk);
  stage.placeAt(300);
  stage.scene->apply(fixtureCharacter(), PetBehaviorState::scaredRun);
  stage.scene->step(1.0);
  stage.scene->step(1.3);
  // A wider screen makes the second run outlast the first one's end.
  stage.view.setSize({2000, 600});
  stage.scene->apply(fixtureCharacter(), PetBehaviorState::scaredRun);
  EXPECT_EQ(stage.keys(), (Keys{"scaredRunning", "escapeSequence"}));

  stage.scene->step(1.0 + 650.0 / 700 + 0.01);
  EXPECT_EQ(stage.scene->currentBehaviorState, PetBehaviorState::scaredRun);
  EXPECT_EQ(stage.keys(), (Keys{"scaredRunning", "escapeSequence"}));
  stage.scene->step(5.0);
  EXPECT_EQ(stage.scene->petNode->position().x, 1950);
  EXPECT_EQ(stage.scene->currentBehaviorState, PetBehaviorState::cornerLoop);
}

TEST(PetMotion, TheRunsCompletionNeitherKeepsTheSceneAliveNorActsWithoutIt) {
  auto stage = std::make_unique<Stage>();
  stage->scene->apply(fixtureCharacter(), PetBehaviorState::idleWalk);
  stage->scene->apply(fixtureCharacter(), PetBehaviorState::scaredRun);
  const auto node = stage->scene->petNode;
  std::weak_ptr<PetScene> weakScene = stage->scene;
  stage->view.presentScene(nullptr);
  stage->scene.reset();
  EXPECT_TRUE(weakScene.expired());
  node->advanceActions(1.0);
  node->advanceActions(10.0);
  EXPECT_EQ(node->actionKeys(), Keys{"scaredRunning"});
}

TEST(PetMotion, FinishEscapeOutsideTheRunChangesNothing) {
  for (const auto state : {PetBehaviorState::cornerLoop, PetBehaviorState::idleWalk}) {
    Stage stage;
    stage.scene->apply(fixtureCharacter(), state);
    const auto keys = stage.keys();
    const auto texture = stage.scene->petNode->texture();
    stage.scene->finishEscape(stage.frames(kRunClip));
    EXPECT_EQ(stage.scene->currentBehaviorState, state);
    EXPECT_EQ(stage.keys(), keys) << state;
    EXPECT_EQ(stage.scene->petNode->texture(), texture) << state;
  }
}

TEST(PetMotion, WithoutARunClipTheRunShowsTheWalkFramesAtTheWalkClipsPace) {
  Stage stage;
  auto walkOnly = fixtureCharacter();
  walkOnly.animations.erase(PetBehaviorState::scaredRun);
  stage.scene->apply(walkOnly, PetBehaviorState::idleWalk);
  stage.placeAt(300);
  stage.scene->apply(walkOnly, PetBehaviorState::scaredRun);
  const auto walk = stage.frames(kWalkClip);
  stage.scene->step(2.0);
  stage.scene->step(2.15);
  EXPECT_EQ(stage.scene->petNode->texture(), walk[0]);  // the walk's own 0.13 s would show frame 1
  stage.scene->step(2.25);
  EXPECT_EQ(stage.scene->petNode->texture(), walk[1]);
}

TEST(PetMotion, AStandingPetIsClampedAndPutBackOnTheGround) {
  Stage stage;
  stage.scene->apply(fixtureCharacter(), PetBehaviorState::cornerLoop);
  stage.scene->step(1.0);
  stage.scene->petNode->setPosition({980, 300});
  stage.scene->step(1.1);
  EXPECT_EQ(stage.scene->petNode->position(), (sprite::Point{950, 84}));
}

}  // namespace
}  // namespace tumbix
