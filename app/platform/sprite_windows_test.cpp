#include "app/platform/sprite_windows.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QRegion>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/platform/sprite/node.h"
#include "app/platform/sprite_painter.h"
#include "app/platform/sprite_test_images.h"

namespace tumbix {
namespace {

using testing_support::lopsidedImage;
using testing_support::sameRegion;
using testing_support::TextureFiles;

// A sprite window as the X server keeps it: the server paints it from its frame, the
// pixels move with it, and it shows what lies inside its shape (all of it, unshaped as
// it starts).
struct ServerWindow {
  QRect place;
  std::optional<QRegion> shape;
  std::shared_ptr<const PreparedFrame> frame;

  void apply(const WindowStep& step) {
    switch (step.kind) {
      case WindowStep::Kind::SetShape: shape = step.shape; break;
      case WindowStep::Kind::Place: place = step.place; break;
      case WindowStep::Kind::SetFrame: frame = step.frame; break;
    }
  }
  // What is shown of the frame, in the window's own coordinates.
  QRegion shown() const { return shape ? *shape & QRect(QPoint(), place.size()) : QRegion(QRect(QPoint(), place.size())); }
  // Shown but less than half opaque, or beyond the frame's pixels: black where no
  // compositor blends the window.
  QRegion black() const { return shown() - (frame->opaque & QRect(QPoint(), frame->image.size())); }
};

const char* nameOf(WindowStep::Kind kind) {
  static constexpr const char* kNames[] = {"SetShape", "Place", "SetFrame"};
  return kNames[static_cast<int>(kind)];
}

struct Transition {
  std::string name;
  int from;  // index into the frames below
  QPoint fromAt;
  int to;
  QPoint toAt;
};

std::ostream& operator<<(std::ostream& out, const Transition& t) { return out << t.name; }

class SpriteWindowSteps : public ::testing::TestWithParam<Transition> {
 protected:
  SpriteWindowSteps() {
    // Right-facing, its next frame, left-facing, and a frame of another size.
    sprite::Node node(files.load(lopsidedImage(334, 240, 0)), sprite::Color::clear(), {167, 120});
    frames.push_back(painter.prepare(node, 800, 1.0)->frame);
    node.setTexture(files.load(lopsidedImage(334, 240, 1)));
    frames.push_back(painter.prepare(node, 800, 1.0)->frame);
    node.setXScale(-1);
    frames.push_back(painter.prepare(node, 800, 1.0)->frame);
    node.setSize({150, 110});
    frames.push_back(painter.prepare(node, 800, 1.0)->frame);
  }

  SpriteLook look(int frame, QPoint at) const { return {QRect(at, frames[frame]->image.size()), frames[frame]}; }
  SpriteLook from() const { return look(GetParam().from, GetParam().fromAt); }
  SpriteLook to() const { return look(GetParam().to, GetParam().toAt); }

  // A window first shown with `from`, ready for the steps to `to`.
  ServerWindow windowShowing(bool blended) const {
    ServerWindow window;
    for (const WindowStep& step : stepsInto(from(), blended)) window.apply(step);
    return window;
  }

  TextureFiles files;
  SpritePainter painter;
  std::vector<std::shared_ptr<const PreparedFrame>> frames;
};

// Without a compositor no step ever shows a pixel less than half opaque, and the window
// ends as the new look with its opaque part for a shape.
TEST_P(SpriteWindowSteps, WithoutACompositorNoStepShowsAClearPixel) {
  ServerWindow window = windowShowing(false);
  ASSERT_TRUE(window.black().isEmpty());

  for (const WindowStep& step : stepsBetween(from(), to(), false)) {
    window.apply(step);
    const QRect black = window.black().boundingRect();
    EXPECT_TRUE(black.isEmpty()) << "after " << nameOf(step.kind) << ": black at "
                                 << black.x() << "," << black.y() << " " << black.width() << "x" << black.height();
  }
  EXPECT_EQ(window.place, to().place);
  EXPECT_EQ(window.frame, to().frame);
  ASSERT_TRUE(window.shape);
  EXPECT_TRUE(sameRegion(*window.shape, to().frame->opaque));
}

// With one, the windows are not shaped and show their whole frame, soft edges and all.
TEST_P(SpriteWindowSteps, WithACompositorTheWholeFrameIsShown) {
  ServerWindow window = windowShowing(true);
  EXPECT_FALSE(window.shape);
  for (const WindowStep& step : stepsBetween(from(), to(), true)) window.apply(step);
  EXPECT_EQ(window.place, to().place);
  EXPECT_EQ(window.frame, to().frame);
  EXPECT_FALSE(window.shape);
}

INSTANTIATE_TEST_SUITE_P(
    Looks, SpriteWindowSteps,
    ::testing::Values(Transition{"AWalkingStep", 0, {300, 600}, 0, {302, 600}},
                      Transition{"TheNextFrameInPlace", 0, {300, 600}, 1, {300, 600}},
                      Transition{"TheNextFrameAndAStep", 0, {300, 600}, 1, {302, 600}},
                      Transition{"TheTurn", 1, {300, 600}, 2, {298, 600}},
                      Transition{"AFrameOfAnotherSize", 2, {300, 600}, 3, {310, 610}},
                      Transition{"AFarJumpWithANewFrame", 0, {300, 600}, 1, {900, 600}}),
    [](const ::testing::TestParamInfo<Transition>& param) { return param.param.name; });

// Walking costs a window move a frame: nothing is reshaped or repainted.
TEST_F(SpriteWindowSteps, AStepWithTheSameFrameOnlyMovesTheWindow) {
  for (const bool blended : {false, true}) {
    const auto steps = stepsBetween(look(0, {300, 600}), look(0, {302, 601}), blended);
    ASSERT_EQ(steps.size(), 1U);
    EXPECT_EQ(steps.front().kind, WindowStep::Kind::Place);
    EXPECT_EQ(steps.front().place, QRect(QPoint(302, 601), frames[0]->image.size()));
    EXPECT_TRUE(stepsBetween(look(1, {302, 600}), look(1, {302, 600}), blended).empty());
  }
}

}  // namespace
}  // namespace tumbix
