#include "app/platform/sprite_painter.h"

#include <QPainter>
#include <cmath>
#include <functional>
#include <vector>

#include "app/platform/sprite/texture_image.h"

namespace tumbix {

QRect DrawnSprite::deviceRect(double devicePixelRatio) const {
  const QSize size = frame ? frame->image.size() : QSize();
  return {static_cast<int>(std::lround(rect.x() * devicePixelRatio)),
          static_cast<int>(std::lround(rect.y() * devicePixelRatio)), size.width(), size.height()};
}

QRegion DrawnSprite::shape(double devicePixelRatio) const {
  if (!frame) return {};
  return frame->opaque.translated(deviceRect(devicePixelRatio).topLeft());
}

QRect SpritePainter::drawnRect(const sprite::Node& node, double viewHeight) {
  const sprite::Rect frame = node.frame();
  return {static_cast<int>(std::lround(frame.minX())), static_cast<int>(std::lround(viewHeight - frame.maxY())),
          static_cast<int>(std::lround(frame.size.width)), static_cast<int>(std::lround(frame.size.height))};
}

std::size_t SpritePainter::KeyHash::operator()(const Key& key) const {
  std::size_t h = std::hash<std::int64_t>()(key.image);
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<int>()(key.width));
  mix(std::hash<int>()(key.height));
  mix((key.mirrorX ? 1U : 0U) | (key.mirrorY ? 2U : 0U));
  mix(std::hash<double>()(key.devicePixelRatio));
  return h;
}

std::optional<DrawnSprite> SpritePainter::prepare(const sprite::Node& node, double viewHeight,
                                                  double devicePixelRatio) {
  if (!node.texture()) return std::nullopt;
  const QImage& source = node.texture()->image().image;
  const QRect rect = drawnRect(node, viewHeight);
  if (source.isNull() || rect.width() <= 0 || rect.height() <= 0) return std::nullopt;

  const Key key{source.cacheKey(), rect.width(),        rect.height(),
                node.xScale() < 0, node.yScale() < 0, devicePixelRatio};
  auto found = frames_.find(key);
  if (found == frames_.end()) {
    const QSize deviceSize(static_cast<int>(std::lround(rect.width() * devicePixelRatio)),
                           static_cast<int>(std::lround(rect.height() * devicePixelRatio)));
    // Scaled in premultiplied form, so the transparent surroundings do not bleed a dark
    // fringe into the edges; mirrored after scaling, so both facings are pixel mirrors.
    QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                       .scaled(deviceSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (key.mirrorX || key.mirrorY) image = image.mirrored(key.mirrorX, key.mirrorY);
    image.setDevicePixelRatio(devicePixelRatio);
    auto prepared = std::make_shared<PreparedFrame>();
    prepared->opaque = opaqueRegion(image);
    prepared->image = std::move(image);
    found = frames_.emplace(key, std::move(prepared)).first;
  }
  return DrawnSprite{rect, found->second, node.zPosition()};
}

void SpritePainter::paint(QPainter& painter, const DrawnSprite& sprite, double devicePixelRatio) {
  paint(painter, sprite, sprite.deviceRect(devicePixelRatio), devicePixelRatio);
}

void SpritePainter::paint(QPainter& painter, const DrawnSprite& sprite, const QRect& devicePiece,
                          double devicePixelRatio) {
  if (!sprite.frame) return;
  const QRect place = sprite.deviceRect(devicePixelRatio);
  const QRect piece = devicePiece & place;
  if (piece.isEmpty()) return;
  // Same size and no scaling: a plain copy of the prepared pixels.
  painter.drawImage(QRectF(piece), sprite.frame->image, QRectF(piece.translated(-place.topLeft())));
}

QRegion opaqueRegion(const QImage& image) {
  const QImage argb = image.format() == QImage::Format_ARGB32_Premultiplied || image.format() == QImage::Format_ARGB32
                          ? image
                          : image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Rows with the same runs are merged into one band, the form QRegion keeps itself.
  std::vector<QRect> rects;
  std::vector<std::pair<int, int>> band;  // [start, end) runs of the band being built
  int bandTop = 0;
  const auto closeBand = [&](int bottom) {
    for (const auto& [start, end] : band) rects.emplace_back(start, bandTop, end - start, bottom - bandTop);
  };
  std::vector<std::pair<int, int>> row;
  for (int y = 0; y < argb.height(); ++y) {
    row.clear();
    const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    for (int x = 0; x < argb.width();) {
      if (qAlpha(line[x]) < 128) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < argb.width() && qAlpha(line[x]) >= 128) ++x;
      row.emplace_back(start, x);
    }
    if (y == 0 || row != band) {
      if (y > 0) closeBand(y);
      band = row;
      bandTop = y;
    }
  }
  if (argb.height() > 0) closeBand(argb.height());
  QRegion region;
  region.setRects(rects.data(), static_cast<int>(rects.size()));
  return region;
}

}  // namespace tumbix
