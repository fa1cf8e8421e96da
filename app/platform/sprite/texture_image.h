#pragma once

// For the code that draws textures: the only sprite header that brings in Qt.

#include <QImage>

namespace tumbix::sprite {

struct TextureImage {
  QImage image;
};

}  // namespace tumbix::sprite
