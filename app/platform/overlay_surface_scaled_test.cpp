// The overlay at a fractional scale, where a logical pixel is one and a half device pixels
// and a sprite's device rectangle does not fall on logical pixel edges.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBackingStore>
#include <QEvent>
#include <QElapsedTimer>
#include <QImage>
#include <QRegion>
#include <QWidget>
#include <functional>
#include <memory>
#include <ostream>

#include "app/platform/overlay_surface.h"
#include "app/platform/sprite/node.h"
#include "app/platform/sprite/scene.h"
#include "app/platform/sprite_painter.h"
#include "app/platform/sprite_test_images.h"

namespace tumbix {
namespace {

using testing_support::opaqueToTheEdge;
using testing_support::sceneOf;
using testing_support::TextureFiles;

// Before the one QApplication of the run is made.
const bool scaled = [] { return qputenv("QT_SCALE_FACTOR", "1.5"); }();

constexpr double kWidth = 400;
constexpr double kHeight = 300;

bool waitFor(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 10000) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// What the window holds, in device pixels: its backing store as the next paint finds it,
// before that paint (of a pixel in a corner, away from the sprite) draws anything.
QImage windowPixels(QWidget& widget) {
  struct AtPaint final : QObject {
    QImage pixels;
    bool eventFilter(QObject* object, QEvent* event) override {
      if (event->type() != QEvent::Paint) return false;
      if (auto* store = static_cast<QWidget*>(object)->backingStore()) {
        if (const auto* image = dynamic_cast<const QImage*>(store->paintDevice())) pixels = image->copy();
      }
      return false;
    }
  } atPaint;
  widget.installEventFilter(&atPaint);
  widget.update(QRect(0, 0, 1, 1));
  waitFor([&] { return !atPaint.pixels.isNull(); });
  widget.removeEventFilter(&atPaint);
  return atPaint.pixels;
}

struct Step {
  sprite::Point position;  // the node's centre; its 67 x 40 frame spans x +- 33.5
};

std::ostream& operator<<(std::ostream& out, const Step& s) {
  return out << "at (" << s.position.x << ", " << s.position.y << ")";
}

class ScaledSurface : public ::testing::TestWithParam<std::vector<Step>> {};

// After every step each device pixel of the sprite's rectangle holds the sprite's own
// pixel, the last column and row included, and what is left of its last place is clear.
TEST_P(ScaledSurface, EveryDevicePixelOfTheSpriteIsPainted) {
  ASSERT_TRUE(scaled);
  TextureFiles files;
  const sprite::Texture texture = files.load(opaqueToTheEdge(100, 60));
  auto node = std::make_shared<sprite::Node>(texture, sprite::Color::clear(), sprite::Size{67, 40});
  node->setPosition({200, 100});
  OverlaySurface surface({0, 0, kWidth, kHeight}, OverlaySurface::FrameClock::callerOnly);
  surface.view().presentScene(sceneOf({kWidth, kHeight}, node));
  ASSERT_EQ(surface.widget().devicePixelRatioF(), 1.5);
  struct PaintCounter final : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      count += event->type() == QEvent::Paint;
      return false;
    }
  } paints;
  surface.widget().installEventFilter(&paints);
  surface.orderFront();
  ASSERT_FALSE(windowPixels(surface.widget()).isNull()) << "the window was never painted";

  SpritePainter painter;
  QRect last = painter.prepare(*node, kHeight, 1.5)->deviceRect(1.5);
  double time = 1;
  for (const Step& step : GetParam()) {
    SCOPED_TRACE(::testing::PrintToString(step));
    node->setPosition(step.position);
    const auto sprite = painter.prepare(*node, kHeight, 1.5);
    ASSERT_TRUE(sprite);
    const QRect place = sprite->deviceRect(1.5);
    ASSERT_NE(place, last) << "each step must move the sprite";
    const int painted = paints.count;
    surface.frame(time += 1.0 / 60);
    ASSERT_TRUE(waitFor([&] { return paints.count > painted; })) << "no paint";
    const QImage window = windowPixels(surface.widget());
    ASSERT_EQ(window.size(), QSize(600, 450));

    const QImage& pixels = sprite->frame->image;
    int wrong = 0;
    QPoint firstWrong;
    for (int y = std::min(place.top(), last.top()); y <= std::max(place.bottom(), last.bottom()); ++y) {
      for (int x = std::min(place.left(), last.left()); x <= std::max(place.right(), last.right()); ++x) {
        // Colour only: the offscreen platform's window keeps no alpha.
        const QRgb expected = place.contains(x, y) ? pixels.pixel(x - place.x(), y - place.y()) : 0;
        if (((window.pixel(x, y) ^ expected) & 0xffffff) == 0) continue;
        if (wrong++ == 0) firstWrong = QPoint(x, y);
      }
    }
    EXPECT_EQ(wrong, 0) << "first at " << firstWrong.x() << "," << firstWrong.y() << " with the sprite at "
                        << place.x() << "," << place.y() << " " << place.width() << "x" << place.height();
    last = place;
  }
}

// Walking steps of about a point, a turn of a whole point, and a jump: the frame's left
// edge falls on odd and even logical pixels, so device corners land both on and between
// logical pixel edges.
INSTANTIATE_TEST_SUITE_P(OddAndEvenPlaces, ScaledSurface,
                         ::testing::Values(std::vector<Step>{{{201.5, 101}}, {{202.4, 101}}, {{203.5, 101}},
                                                             {{204.6, 101}}, {{205.5, 101}}},
                                           std::vector<Step>{{{201.5, 100.5}}, {{199.5, 99.5}}, {{198.5, 101.5}}},
                                           std::vector<Step>{{{120.5, 80.5}}, {{310.5, 210.5}}}));

}  // namespace
}  // namespace tumbix
