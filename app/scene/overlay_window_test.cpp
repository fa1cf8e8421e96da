/*
 * Tests the overlay window against a model harness: its Qt window flags, translucency and
 * geometry, the scene receiving the model's character and state at construction and on every later
 * assignment, nothing reaching the scene after the window is destroyed, and showing and hiding.
 * Whether an apply ran is read from the sprite standing on the ground line after liftPet moved it
 * off.
 */
#include "app/scene/overlay_window.h"

#include <gtest/gtest.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QWidget>
#include <memory>

#include "app/ui/app_view_model.h"
#include "app/ui/test_support.h"

namespace tumbix {
namespace {

using testing_support::ModelHarness;

// Builds the bundle from the path in the TUMBIX_RESOURCES macro instead of Bundle::main().
Bundle resources() { return Bundle(TUMBIX_RESOURCES); }

// Puts the sprite somewhere no operation of the scene would leave it, so that the next
// operation that stands it on the ground line shows.
void liftPet(PetScene& scene) { scene.petNode->setPosition({scene.petNode->position().x, 500}); }

// Compares exactly, since an apply is expected to place y at exactly this value for the node's
// height; after liftPet any other y means no apply ran.
bool onGroundLine(const PetScene& scene) {
  return scene.petNode->position().y == scene.groundLineY(scene.petNode->size().height);
}

TEST(OverlayWindowTest, IsABorderlessClickThroughWindowOverTheVisibleScreen) {
  ModelHarness harness;
  OverlayWindow window(harness.model(), resources());
  QWidget& widget = window.surface().widget();

  const Qt::WindowFlags flags = widget.windowFlags();
  for (Qt::WindowType flag : {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint, Qt::Tool,
                              Qt::WindowTransparentForInput, Qt::WindowDoesNotAcceptFocus,
                              Qt::X11BypassWindowManagerHint}) {
    // Prints the missing flag in hex, since Qt::WindowType values are bit masks.
    EXPECT_TRUE(flags.testFlag(flag)) << "missing window flag 0x" << std::hex << static_cast<int>(flag);
  }
  EXPECT_TRUE(widget.testAttribute(Qt::WA_TranslucentBackground));
  ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
  // availableGeometry leaves out panels and docks, matching the visible frame the surface is built
  // over.
  EXPECT_EQ(widget.geometry(), QGuiApplication::primaryScreen()->availableGeometry());
}

TEST(OverlayWindowTest, SceneHoldsTheModelsCharacterAndStateBeforeTheWindowIsShown) {
  ModelHarness harness;
  // The state is set before the window exists, so the scene can only hold attack if the binding
  // delivers the current values when it subscribes.
  harness.model().behaviorState.set(PetBehaviorState::attack);
  OverlayWindow window(harness.model(), resources());

  EXPECT_FALSE(window.surface().widget().isVisible());
  const auto& scene = window.petScene();
  ASSERT_TRUE(scene);
  ASSERT_TRUE(scene->petNode);
  EXPECT_TRUE(scene->petNode->texture().has_value());
  ASSERT_TRUE(scene->currentCharacter.has_value());
  EXPECT_EQ(scene->currentCharacter->id, harness.model().selectedCharacter.value().id);
  EXPECT_EQ(scene->currentBehaviorState, PetBehaviorState::attack);
}

TEST(OverlayWindowTest, EveryAssignmentOfTheStateReachesTheScene) {
  ModelHarness harness;
  OverlayWindow window(harness.model(), resources());
  PetScene& scene = *window.petScene();
  ASSERT_TRUE(scene.petNode);

  // The first assignment moves from idleWalk to attack; the next two repeat the same value, and
  // each must still be applied rather than filtered out as a duplicate.
  harness.model().behaviorState.set(PetBehaviorState::attack);
  liftPet(scene);
  harness.model().behaviorState.set(PetBehaviorState::attack);
  EXPECT_TRUE(onGroundLine(scene)) << "the same state assigned again was not applied";

  liftPet(scene);
  harness.model().behaviorState.set(PetBehaviorState::attack);
  EXPECT_TRUE(onGroundLine(scene)) << "a third assignment was not applied";
}

TEST(OverlayWindowTest, ACharacterChangeArrivesWithTheCurrentState) {
  ModelHarness harness;
  OverlayWindow window(harness.model(), resources());
  // The state changes after construction and the character after that, so the scene must get the
  // new character paired with the latest state, not the initial one.
  harness.model().behaviorState.set(PetBehaviorState::attack);

  CharacterDefinition other = harness.model().selectedCharacter.value();
  other.id += "-other";
  harness.model().selectedCharacter.set(other);

  const PetScene& scene = *window.petScene();
  ASSERT_TRUE(scene.currentCharacter.has_value());
  EXPECT_EQ(scene.currentCharacter->id, other.id);
  EXPECT_EQ(scene.currentBehaviorState, PetBehaviorState::attack);
}

TEST(OverlayWindowTest, ChangesAfterTheWindowIsGoneReachNothing) {
  ModelHarness harness;
  auto window = std::make_unique<OverlayWindow>(harness.model(), resources());
  // This shared_ptr keeps the scene alive after the window is destroyed, so its fields can still
  // be read.
  const std::shared_ptr<PetScene> scene = window->petScene();
  const std::string characterId = harness.model().selectedCharacter.value().id;
  // Destroying the window drops self_, so the subscription's weak pointer can no longer lock.
  window.reset();

  harness.model().behaviorState.set(PetBehaviorState::attack);
  CharacterDefinition other = harness.model().selectedCharacter.value();
  other.id += "-other";
  harness.model().selectedCharacter.set(other);

  // The scene keeps what it got at construction: the default idleWalk state and the original
  // character id.
  EXPECT_EQ(scene->currentBehaviorState, PetBehaviorState::idleWalk);
  ASSERT_TRUE(scene->currentCharacter.has_value());
  EXPECT_EQ(scene->currentCharacter->id, characterId);
}

TEST(OverlayWindowTest, OrderingFrontAndOutShowsAndHidesTheWindow) {
  ModelHarness harness;
  OverlayWindow window(harness.model(), resources());
  QWidget& widget = window.surface().widget();
  // isVisible reads the surface, so the widget is checked too.
  EXPECT_FALSE(window.isVisible());

  window.makeKeyAndOrderFront();
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(widget.isVisible());

  window.orderOut();
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(widget.isVisible());

  // Ordering front after orderOut must show the widget again.
  window.makeKeyAndOrderFront();
  EXPECT_TRUE(widget.isVisible());
}

}  // namespace
}  // namespace tumbix
