#include "app/platform/sprite/scene.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/platform/sprite/view.h"

namespace tumbix::sprite {
namespace {

class RecordingScene : public Scene {
 public:
  using Scene::Scene;
  void didMove(View&) override { ++presentations; }
  void update(double) override {
    if (!children().empty()) xSeenByUpdate.push_back(children().front()->position().x);
  }
  int presentations = 0;
  std::vector<double> xSeenByUpdate;
};

TEST(SceneStep, UpdateSeesTheNodesBeforeTheFramesActionsMoveThem) {
  auto scene = std::make_shared<RecordingScene>(Size{100, 100});
  auto node = std::make_shared<Node>(std::nullopt, Color::clear(), Size{1, 1});
  scene->addChild(node);
  node->run(Action::moveTo({10, 0}, 1.0));
  scene->step(0.0);
  scene->step(0.5);
  scene->step(1.0);
  EXPECT_EQ(scene->xSeenByUpdate, (std::vector<double>{0, 0, 5}));
  EXPECT_EQ(node->position().x, 10);
}

TEST(SpriteView, PresentingCallsDidMoveEachTimeAndResizeFillFollowsTheView) {
  View view({640, 480});
  auto scene = std::make_shared<RecordingScene>(Size{1, 1});
  scene->setScaleMode(ScaleMode::resizeFill);
  view.presentScene(scene);
  view.presentScene(scene);
  EXPECT_EQ(scene->presentations, 2);
  EXPECT_EQ(scene->frame(), (Rect{{0, 0}, {640, 480}}));
  view.setSize({800, 600});
  EXPECT_EQ(scene->size(), (Size{800, 600}));

  auto fixed = std::make_shared<RecordingScene>(Size{10, 20});
  view.presentScene(fixed);
  EXPECT_EQ(fixed->size(), (Size{10, 20}));
}

TEST(NodeFrame, IsCentredOnThePositionAndMirroringKeepsItsExtent) {
  Node node(std::nullopt, Color::clear(), {100, 120});
  node.setPosition({500, 84});
  const auto before = node.revision();
  node.setXScale(-1);
  EXPECT_EQ(node.frame(), (Rect{{450, 24}, {100, 120}}));
  EXPECT_GT(node.revision(), before);
  const auto mirrored = node.revision();
  node.setPosition({500, 84});
  EXPECT_EQ(node.revision(), mirrored);
}

}  // namespace
}  // namespace tumbix::sprite
