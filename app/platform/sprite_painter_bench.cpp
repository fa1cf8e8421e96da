// What one frame of a walking cat costs the drawing, and what preparing a frame costs
// (paid once per frame, size and facing, where an unprepared frame would pay it at
// every paint). Run by hand: sprite_painter_bench
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <QRegion>
#include <optional>

#include "app/platform/sprite/node.h"
#include "app/platform/sprite/texture.h"
#include "app/platform/sprite_painter.h"

namespace {

constexpr double kViewHeight = 200;

tumbix::sprite::Texture catFrame() {
  static const auto texture =
      tumbix::sprite::Texture::fromFile(TUMBIX_RESOURCES "/Characters/cat/sprites/idle_walk/cat_idle_walk_0001.png");
  return *texture;
}

// A walking step at 110 points a second and 60 frames a second: the old and the new place
// cleared and the prepared frame copied, as the overlay paints it.
void BM_WalkingStep(benchmark::State& state) {
  tumbix::sprite::Node node(catFrame(), tumbix::sprite::Color::clear(), {167, 120});
  tumbix::SpritePainter painter;
  QImage window(1280, static_cast<int>(kViewHeight), QImage::Format_ARGB32_Premultiplied);
  window.fill(Qt::transparent);
  double x = 100;
  std::optional<tumbix::DrawnSprite> last;
  for (auto _ : state) {
    x = x > 1100 ? 100 : x + 110.0 / 60;
    node.setPosition({x, 84});
    const auto sprite = painter.prepare(node, kViewHeight, 1.0);
    const QRect dirty = last ? last->rect.united(sprite->rect) : sprite->rect;
    QPainter p(&window);
    p.setClipRect(dirty);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(dirty, Qt::transparent);
    tumbix::SpritePainter::paint(p, *sprite, 1.0);
    last = sprite;
    benchmark::DoNotOptimize(window.constBits());
  }
}
BENCHMARK(BM_WalkingStep);

void BM_PrepareFrame(benchmark::State& state) {
  tumbix::sprite::Node node(catFrame(), tumbix::sprite::Color::clear(), {167, 120});
  node.setXScale(state.range(0) ? -1 : 1);
  for (auto _ : state) {
    tumbix::SpritePainter painter;
    benchmark::DoNotOptimize(painter.prepare(node, kViewHeight, static_cast<double>(state.range(1))));
  }
}
BENCHMARK(BM_PrepareFrame)->ArgsProduct({{0, 1}, {1, 2}});

}  // namespace
