#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "app/platform/sprite/node.h"

class QPainter;

namespace tumbix {

namespace testing_support {
struct SpritePainterAccess;
}

// A texture's image prepared once for the way it is drawn: scaled to the drawn size at
// the device pixel ratio and mirrored as the node's scales say, so painting it is a
// plain copy, without per-paint scaling.
struct PreparedFrame {
  QImage image;  // premultiplied ARGB32, device pixels, with the device pixel ratio set
  // Where the image's alpha is at least 50 %, in device pixels from its top-left corner:
  // the part that a window without a compositor may show.
  QRegion opaque;
};

// One node as it is drawn: where, what, and in which order.
struct DrawnSprite {
  QRect rect;  // logical pixels, y down from the view's top-left
  std::shared_ptr<const PreparedFrame> frame;
  double zPosition = 0;

  bool operator==(const DrawnSprite&) const = default;

  // Device pixels: the rectangle and the opaque part at their place in the view.
  QRect deviceRect(double devicePixelRatio) const;
  QRegion shape(double devicePixelRatio) const;
};

// Draws sprite nodes with frames prepared once per frame, size, mirroring and device
// pixel ratio, kept for the painter's life (the scenes' frames are few and kept as well).
class SpritePainter {
 public:
  // The whole-pixel rectangle a node covers in a view `viewHeight` points high: its frame
  // with the y axis turned downwards, the corner and the size each rounded, so a moving
  // node keeps its drawn size and the left-facing image covers exactly the pixels that
  // the right-facing one does.
  static QRect drawnRect(const sprite::Node& node, double viewHeight);

  // What to draw for the node; nothing for a node without an image or with an empty rect.
  std::optional<DrawnSprite> prepare(const sprite::Node& node, double viewHeight, double devicePixelRatio);

  // Copies the prepared image to its place. The painter works in device pixels (a widget's
  // painter scaled by 1 / devicePixelRatio); its clip limits what changes.
  static void paint(QPainter& painter, const DrawnSprite& sprite, double devicePixelRatio);
  // Copies only the part of it that falls in `devicePiece`, without needing a clip.
  static void paint(QPainter& painter, const DrawnSprite& sprite, const QRect& devicePiece, double devicePixelRatio);

 private:
  friend struct testing_support::SpritePainterAccess;

  struct Key {
    std::int64_t image;  // QImage::cacheKey: never reused for another image
    int width;
    int height;
    bool mirrorX;
    bool mirrorY;
    double devicePixelRatio;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };

  std::unordered_map<Key, std::shared_ptr<const PreparedFrame>, KeyHash> frames_;
};

// The part of an image whose alpha is at least 50 %, in its pixel coordinates.
QRegion opaqueRegion(const QImage& image);

}  // namespace tumbix
