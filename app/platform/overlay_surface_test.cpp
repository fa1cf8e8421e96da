#include "app/platform/overlay_surface.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QPaintEvent>
#include <QRegion>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/sprite/action.h"
#include "app/platform/sprite/node.h"
#include "app/platform/sprite/scene.h"
#include "app/platform/sprite_test_images.h"

namespace tumbix {
namespace {

using testing_support::lopsidedImage;
using testing_support::TextureFiles;

constexpr double kWidth = 400;
constexpr double kHeight = 300;

// The window's paints, replayed into an image of our own at the next event, before that
// event changes anything (the offscreen platform's backing store keeps no alpha).
class WindowRecorder final : public QObject {
 public:
  explicit WindowRecorder(QWidget& widget)
      : widget_(widget), pixels_(widget.size(), QImage::Format_ARGB32_Premultiplied) {
    pixels_.fill(Qt::transparent);
    widget_.installEventFilter(this);
  }
  ~WindowRecorder() override { widget_.removeEventFilter(this); }

  const QImage& pixels() {
    replay();
    return pixels_;
  }
  int paints() const { return paints_; }

  bool eventFilter(QObject*, QEvent* event) override {
    if (replaying_) return false;
    if (event->type() == QEvent::Paint) {
      ++paints_;
      pending_ += static_cast<QPaintEvent*>(event)->region();
      return false;
    }
    // The moments the window's state moves on: a paint begins (an update request) or a
    // call queued by the window runs. Until then the state that the last paint drew from
    // stands, so replaying it here repeats that paint.
    if (event->type() != QEvent::UpdateRequest && event->type() != QEvent::MetaCall) return false;
    replay();
    return false;
  }

 private:
  void replay() {
    if (pending_.isEmpty() || replaying_) return;
    replaying_ = true;
    // render() puts the region's bounding corner at the offset given.
    widget_.render(&pixels_, pending_.boundingRect().topLeft(), pending_, QWidget::RenderFlags());
    replaying_ = false;
    pending_ = QRegion();
  }

  QWidget& widget_;
  QImage pixels_;
  QRegion pending_;
  bool replaying_ = false;
  int paints_ = 0;
};

// A surface presenting one sprite where it paints the sprite itself (off X11, as on the
// offscreen platform the tests run on).
class PaintedSurface : public ::testing::Test {
 protected:
  PaintedSurface() : surface({0, 0, kWidth, kHeight}, OverlaySurface::FrameClock::callerOnly) {
    frames.push_back(files.load(lopsidedImage(334, 240, 0)));
    frames.push_back(files.load(lopsidedImage(334, 240, 1)));
    node = std::make_shared<sprite::Node>(frames[0], sprite::Color::clear(), sprite::Size{167, 120});
    node->setPosition({150.4, 84});
    scene->addChild(node);
    surface.view().presentScene(scene);
  }

  // Runs what the window has queued, and what that queues in turn, until nothing is left,
  // and records its paints before the test changes the scene again. Time moves only by
  // the test's frames, so what is queued does not depend on how fast the machine is; a
  // round that delivers no event at all means the window is done.
  void settle() {
    EventCounter delivered;
    for (int round = 0;; ++round) {
      ASSERT_LT(round, 1000) << "the window never stops queuing work";
      delivered.count = 0;
      QCoreApplication::sendPostedEvents();
      QApplication::processEvents();
      if (delivered.count == 0) break;
    }
    recorder.pixels();
  }

  // Counts every event the application delivers while it lives.
  struct EventCounter final : QObject {
    EventCounter() { QCoreApplication::instance()->installEventFilter(this); }
    ~EventCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject*, QEvent*) override {
      ++count;
      return false;
    }
    int count = 0;
  };

  TextureFiles files;
  std::vector<sprite::Texture> frames;
  std::shared_ptr<sprite::Scene> scene = std::make_shared<sprite::Scene>(sprite::Size{kWidth, kHeight});
  std::shared_ptr<sprite::Node> node;
  OverlaySurface surface;
  WindowRecorder recorder{surface.widget()};
};

// A cowering sprite changes frame every 0.08 s: the window repaints 12 or 13 times a
// second, not at the display rate, and not at all while nothing changes.
TEST_F(PaintedSurface, RepaintsOnlyWhenTheSpritesPixelsOrPlaceChange) {
  surface.setCompositorRunning(true);
  surface.orderFront();
  settle();
  const int shownAt = recorder.paints();

  double time = 10;
  for (int i = 0; i < 60; ++i) {
    node->setPosition({node->position().x, 84});  // what each frame's ground line does
    surface.frame(time += 1.0 / 60);
    settle();
  }
  EXPECT_EQ(recorder.paints() - shownAt, 0);

  node->run(sprite::Action::repeatForever(sprite::Action::animate(frames, 0.08)));
  for (int i = 0; i < 60; ++i) {
    surface.frame(time += 1.0 / 60);
    settle();
  }
  EXPECT_GE(recorder.paints() - shownAt, 12);
  EXPECT_LE(recorder.paints() - shownAt, 13);

  // Moves smaller than a pixel that leave the drawn place as it was paint nothing either.
  node->removeAllActions();
  node->setTexture(frames[0]);
  node->setPosition({200.0, 84});
  surface.frame(time += 1.0 / 60);
  settle();
  const int before = recorder.paints();
  node->setPosition({200.3, 84});
  surface.frame(time += 1.0 / 60);
  settle();
  EXPECT_EQ(recorder.paints(), before);
}

}  // namespace
}  // namespace tumbix
