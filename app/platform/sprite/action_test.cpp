#include "app/platform/sprite/action.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/sprite/node.h"
#include "app/platform/sprite/scene.h"

namespace tumbix::sprite {
namespace {

struct Stage {
  std::shared_ptr<Scene> scene = std::make_shared<Scene>(Size{200, 100});
  std::shared_ptr<Node> node = std::make_shared<Node>(std::nullopt, Color::clear(), Size{10, 10});
  Stage() { scene->addChild(node); }
};

std::vector<Texture> threeFrames() {
  return {Texture::blank({4, 2}), Texture::blank({6, 3}), Texture::blank({8, 4})};
}

TEST(Animate, ShowsEachFrameForItsTimeThenEndsOnTheLast) {
  Stage stage;
  const auto frames = threeFrames();
  stage.node->run(Action::animate(frames, 0.1));
  struct Row {
    double time;
    int frame;
    bool running;
  };
  // Started by the first frame after run(), at 10.
  for (const Row& row : {Row{10.0, 0, true}, Row{10.09, 0, true}, Row{10.1, 1, true}, Row{10.2, 2, true},
                         Row{10.29, 2, true}, Row{10.3, 2, false}, Row{11.0, 2, false}}) {
    stage.scene->step(row.time);
    EXPECT_EQ(stage.node->texture(), frames[row.frame]) << "at " << row.time;
    EXPECT_EQ(stage.node->hasActions(), row.running) << "at " << row.time;
  }
  EXPECT_EQ(stage.node->size(), (Size{10, 10}));
}

TEST(Animate, ResizeTakesEachFramesSizeAndRestoreBringsBackThePreviousTexture) {
  Stage stage;
  const auto original = Texture::blank({1, 1});
  stage.node->setTexture(original);
  const auto frames = threeFrames();
  stage.node->run(Action::animate(frames, 0.1, /*resize=*/true, /*restore=*/true));
  stage.scene->step(1.0);
  EXPECT_EQ(stage.node->size(), frames[0].size());
  stage.scene->step(1.15);
  EXPECT_EQ(stage.node->size(), frames[1].size());
  stage.scene->step(1.3);
  EXPECT_EQ(stage.node->texture(), original);
  EXPECT_FALSE(stage.node->hasActions());
}

TEST(RepeatForever, StartsAgainFromTheFirstFrameAndNeverEnds) {
  Stage stage;
  const auto frames = threeFrames();
  stage.node->run(Action::repeatForever(Action::animate(frames, 0.1)), "loop");
  struct Row {
    double time;
    int frame;
  };
  // 13.25 is 32.5 frames in: a long gap between frames lands on frame 32 mod 3.
  for (const Row& row : {Row{10.0, 0}, Row{10.25, 2}, Row{10.3, 0}, Row{10.45, 1}, Row{13.25, 2}}) {
    stage.scene->step(row.time);
    EXPECT_EQ(stage.node->texture(), frames[row.frame]) << "at " << row.time;
  }
  EXPECT_NE(stage.node->action("loop"), nullptr);
}

TEST(Sequence, RunsItsCallbackOnceWhenThePreviousStepEnds) {
  Stage stage;
  int calls = 0;
  stage.node->run(Action::sequence({Action::moveTo({100, 0}, 1.0), Action::run([&] { ++calls; })}), "seq");
  stage.scene->step(5.0);
  stage.scene->step(5.5);
  EXPECT_EQ(stage.node->position().x, 50.0);
  EXPECT_EQ(calls, 0);
  stage.scene->step(6.0);
  EXPECT_EQ(stage.node->position(), (Point{100, 0}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stage.node->action("seq"), nullptr);
  stage.scene->step(7.0);
  EXPECT_EQ(calls, 1);
}

TEST(Sequence, StepsThatTakeNoTimeAllRunInTheFirstFrame) {
  Stage stage;
  std::vector<std::string> calls;
  stage.node->run(Action::sequence({Action::moveTo({30, 40}, 0.0), Action::run([&] { calls.push_back("a"); }),
                                    Action::run([&] { calls.push_back("b"); })}));
  stage.scene->step(2.0);
  EXPECT_EQ(stage.node->position(), (Point{30, 40}));
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(stage.node->hasActions());
}

TEST(ActionRemoval, ARemovedSequenceStopsWhereItIsAndNeverCallsBack) {
  struct Case {
    const char* name;
    std::function<void(Node&)> remove;
  };
  const std::vector<Case> cases = {
      {"removeAction", [](Node& node) { node.removeAction("seq"); }},
      {"removeAllActions", [](Node& node) { node.removeAllActions(); }},
      {"replaced under its key", [](Node& node) { node.run(Action::run([] {}), "seq"); }},
  };
  for (const auto& c : cases) {
    Stage stage;
    int calls = 0;
    stage.node->run(Action::sequence({Action::moveTo({100, 0}, 1.0), Action::run([&] { ++calls; })}), "seq");
    stage.scene->step(1.0);
    stage.scene->step(1.5);
    c.remove(*stage.node);
    stage.scene->step(3.0);
    EXPECT_EQ(calls, 0) << c.name;
    EXPECT_EQ(stage.node->position().x, 50.0) << c.name;
    EXPECT_FALSE(stage.node->hasActions()) << c.name;
  }
}

TEST(ActionRemoval, ACallbackThatRemovesItsOwnSequenceEndsItThere) {
  Stage stage;
  int later = 0;
  stage.node->run(Action::sequence({Action::run([&] { stage.node->removeAllActions(); }),
                                    Action::run([&] { ++later; })}),
                  "seq");
  stage.scene->step(1.0);
  stage.scene->step(2.0);
  EXPECT_EQ(later, 0);
  EXPECT_FALSE(stage.node->hasActions());
}

TEST(MoveTo, EaseOutFollowsOneMinusTheSquareOfTheTimeLeft) {
  struct Row {
    double elapsed;  // of a 2 s move from x 0 to 100
    double x;
  };
  Stage stage;
  auto move = Action::moveTo({100, 0}, 2.0);
  move.setTimingMode(TimingMode::easeOut);
  stage.node->run(move);
  stage.scene->step(0.5);
  for (const Row& row : {Row{0.5, 43.75}, Row{1.0, 75.0}, Row{1.5, 93.75}, Row{2.0, 100.0}}) {
    stage.scene->step(0.5 + row.elapsed);
    EXPECT_DOUBLE_EQ(stage.node->position().x, row.x) << "after " << row.elapsed;
  }
  EXPECT_FALSE(stage.node->hasActions());
}

TEST(MoveTo, LinearByDefault) {
  Stage stage;
  stage.node->run(Action::moveTo({100, 0}, 2.0));
  stage.scene->step(0.0);
  stage.scene->step(0.5);
  EXPECT_DOUBLE_EQ(stage.node->position().x, 25.0);
}

}  // namespace
}  // namespace tumbix::sprite
