#include "app/platform/sprite_painter.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <ostream>

#include "app/platform/sprite/node.h"
#include "app/platform/sprite_test_images.h"

namespace tumbix {
namespace {

using testing_support::lopsidedImage;
using testing_support::sameRegion;
using testing_support::SpritePainterAccess;
using testing_support::TextureFiles;

constexpr int kViewWidth = 420;
constexpr int kViewHeight = 260;

struct Placement {
  sprite::Point position;
  sprite::Size size;
  QSize textureSize;
};

std::ostream& operator<<(std::ostream& out, const Placement& p) {
  return out << "at (" << p.position.x << ", " << p.position.y << ") size " << p.size.width << "x"
             << p.size.height << " from " << p.textureSize.width() << "x" << p.textureSize.height();
}

// The view as a window would hold it after one paint of the node.
QImage paintedView(const DrawnSprite& sprite) {
  QImage view(kViewWidth, kViewHeight, QImage::Format_ARGB32_Premultiplied);
  view.fill(Qt::transparent);
  QPainter p(&view);
  SpritePainter::paint(p, sprite, 1.0);
  return view;
}

class SpritePainterMirroring : public ::testing::TestWithParam<Placement> {};

TEST_P(SpritePainterMirroring, LeftFacingIsTheExactMirrorInTheSameRectangleAndTheShapeIsItsOpaquePart) {
  const Placement placement = GetParam();
  TextureFiles files;
  const sprite::Texture texture =
      files.load(lopsidedImage(placement.textureSize.width(), placement.textureSize.height()));
  sprite::Node node(texture, sprite::Color::clear(), placement.size);
  node.setPosition(placement.position);
  SpritePainter painter;

  const auto right = painter.prepare(node, kViewHeight, 1.0);
  node.setXScale(-1);
  const auto left = painter.prepare(node, kViewHeight, 1.0);
  ASSERT_TRUE(right && left);
  ASSERT_EQ(left->rect, right->rect);
  const QRect rect = right->rect;
  EXPECT_EQ(rect.width(), std::lround(placement.size.width));
  EXPECT_EQ(rect.height(), std::lround(placement.size.height));

  const QImage rightView = paintedView(*right);
  const QImage leftView = paintedView(*left);
  // Nothing lands outside the rectangle, either way.
  const QRegion outside = QRegion(0, 0, kViewWidth, kViewHeight) - rect;
  for (const QImage* view : {&rightView, &leftView}) {
    EXPECT_FALSE(opaqueRegion(*view).intersects(outside));
    for (const QRect& r : outside) {
      for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) ASSERT_EQ(qAlpha(view->pixel(x, y)), 0) << x << "," << y;
      }
    }
  }
  const QImage rightPixels = rightView.copy(rect);
  const QImage leftPixels = leftView.copy(rect);
  ASSERT_NE(leftPixels, rightPixels) << "the test frame must not be its own mirror";
  EXPECT_EQ(leftPixels, rightPixels.mirrored(true, false));

  EXPECT_TRUE(sameRegion(right->shape(1.0), opaqueRegion(rightView)));
  EXPECT_TRUE(sameRegion(left->shape(1.0), opaqueRegion(leftView)));
  EXPECT_FALSE(right->shape(1.0).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    FractionalPositionsOddAndEvenWidths, SpritePainterMirroring,
    ::testing::Values(Placement{{200.0, 100.0}, {167.0, 120.0}, {334, 240}},  // the cat's size, odd
                      Placement{{200.25, 99.5}, {167.0, 120.0}, {334, 240}},
                      Placement{{200.5, 100.3}, {166.0, 120.0}, {332, 240}},  // even
                      Placement{{131.75, 70.8}, {81.0, 61.0}, {64, 48}},      // scaled up
                      Placement{{97.49, 61.51}, {80.0, 120.0}, {80, 120}},    // drawn at its own size
                      Placement{{300.6, 130.2}, {160.4, 119.6}, {64, 48}}));  // fractional size

TEST(SpritePainterTest, PreparesEachFrameOncePerSizeFacingAndPixelRatio) {
  TextureFiles files;
  const sprite::Texture texture = files.load(lopsidedImage(334, 240));
  sprite::Node node(texture, sprite::Color::clear(), {167, 120});
  node.setPosition({200.3, 100});
  SpritePainter painter;

  const auto first = painter.prepare(node, kViewHeight, 1.0);
  node.setPosition({203.9, 100});  // a walking step: same frame, same size
  const auto moved = painter.prepare(node, kViewHeight, 1.0);
  ASSERT_TRUE(first && moved);
  EXPECT_EQ(first->frame, moved->frame) << "a move prepared the frame again";
  EXPECT_EQ(SpritePainterAccess::cachedFrames(painter), 1U);

  node.setXScale(-1);
  const auto turned = painter.prepare(node, kViewHeight, 1.0);
  node.setXScale(1);
  const auto sharp = painter.prepare(node, kViewHeight, 2.0);
  ASSERT_TRUE(turned && sharp);
  EXPECT_NE(turned->frame, first->frame);
  EXPECT_EQ(SpritePainterAccess::cachedFrames(painter), 3U);
  EXPECT_EQ(painter.prepare(node, kViewHeight, 1.0)->frame, first->frame);

  // At scale 2 the frame has twice the pixels, taken from the full-size texture.
  EXPECT_EQ(sharp->rect, moved->rect);
  EXPECT_EQ(sharp->frame->image.size(), QSize(334, 240));
  EXPECT_EQ(sharp->frame->image.devicePixelRatio(), 2.0);
  EXPECT_EQ(sharp->deviceRect(2.0), QRect(moved->rect.topLeft() * 2, QSize(334, 240)));
}

TEST(SpritePainterTest, NodesWithoutPixelsDrawNothing) {
  SpritePainter painter;
  sprite::Node untextured(std::nullopt, sprite::Color::clear(), {80, 120});
  EXPECT_FALSE(painter.prepare(untextured, kViewHeight, 1.0));
  sprite::Node blank(sprite::Texture::blank({0, 0}), sprite::Color::clear(), {80, 120});
  EXPECT_FALSE(painter.prepare(blank, kViewHeight, 1.0));
  TextureFiles files;
  sprite::Node flat(files.load(lopsidedImage(10, 10)), sprite::Color::clear(), {0.2, 120});
  EXPECT_FALSE(painter.prepare(flat, kViewHeight, 1.0));
}

}  // namespace
}  // namespace tumbix
