#pragma once

// What the drawing tests share: a QApplication on the offscreen platform, lopsided test
// frames with soft edges, and the checks on painted pixels.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/platform/qt_test_application.h"
#include "app/platform/sprite/scene.h"
#include "app/platform/sprite/texture.h"
#include "app/platform/sprite_painter.h"

namespace tumbix::testing_support {

// What the painter keeps, which only tests look into.
struct SpritePainterAccess {
  static std::size_t cachedFrames(const SpritePainter& painter) { return painter.frames_.size(); }
};

// A frame that looks different mirrored: a soft-edged body on the left, a spike up on the
// right, colours running from left to right. `variant` changes the outline, so that a
// change of frame both grows and shrinks the opaque part.
inline QImage lopsidedImage(int width, int height, int variant = 0) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient gradient(0, 0, width, 0);
  gradient.setColorAt(0, QColor(230, 120, 40));
  gradient.setColorAt(1, QColor(60, 40, 200));
  p.setBrush(gradient);
  p.setPen(QPen(QColor(46, 28, 22), height / 20.0));
  p.drawEllipse(QRectF(width * 0.05, height * (0.35 + 0.1 * variant), width * 0.55, height * 0.5));
  QPainterPath spike;
  spike.moveTo(width * (0.55 - 0.1 * variant), height * 0.9);
  spike.lineTo(width * 0.95, height * 0.05);
  spike.lineTo(width * 0.8, height * 0.9);
  spike.closeSubpath();
  p.drawPath(spike);
  return image;
}

// Opaque to its very edge, and no two columns or rows alike, so that a pixel left from an
// earlier paint, or one place off, differs from the one that belongs there.
inline QImage opaqueToTheEdge(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(40 + x * 2 % 200, 30 + y * 3 % 220, 90 + (x + y) % 160));
  }
  return image;
}

// Saved and loaded the way the app loads its frames.
class TextureFiles {
 public:
  TextureFiles() {
    char tmpl[] = "/tmp/tumbix-drawing-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }
  ~TextureFiles() { std::filesystem::remove_all(dir_); }
  TextureFiles(const TextureFiles&) = delete;
  TextureFiles& operator=(const TextureFiles&) = delete;

  sprite::Texture load(const QImage& image) {
    const auto path = dir_ / ("frame" + std::to_string(count_++) + ".png");
    if (!image.save(QString::fromStdString(path.string()))) throw std::runtime_error("cannot save a frame");
    auto texture = sprite::Texture::fromFile(path);
    if (!texture) throw std::runtime_error("cannot load a frame");
    return *texture;
  }

 private:
  std::filesystem::path dir_;
  int count_ = 0;
};

// A scene of `size` that holds `node` alone.
inline std::shared_ptr<sprite::Scene> sceneOf(sprite::Size size, std::shared_ptr<sprite::Node> node) {
  auto scene = std::make_shared<sprite::Scene>(size);
  scene->addChild(std::move(node));
  return scene;
}

inline bool sameRegion(const QRegion& a, const QRegion& b) { return a.xored(b).isEmpty(); }

}  // namespace tumbix::testing_support
