#include "app/platform/sprite/texture.h"

#include <QString>

#include "app/platform/sprite/texture_image.h"

namespace tumbix::sprite {

Texture::Texture(std::shared_ptr<const TextureImage> image, Size size) : image_(std::move(image)), size_(size) {}

std::optional<Texture> Texture::fromFile(const std::filesystem::path& path) {
  QImage image(QString::fromStdString(path.string()));
  if (image.isNull()) return std::nullopt;
  const Size size{static_cast<double>(image.width()), static_cast<double>(image.height())};
  return Texture(std::make_shared<const TextureImage>(TextureImage{std::move(image)}), size);
}

Texture Texture::blank(Size pixelSize) {
  QImage image;
  // QImage cannot hold an empty dimension; such a texture keeps its size but no pixels.
  if (pixelSize.width >= 1 && pixelSize.height >= 1) {
    image = QImage(static_cast<int>(pixelSize.width), static_cast<int>(pixelSize.height), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
  }
  return Texture(std::make_shared<const TextureImage>(TextureImage{std::move(image)}), pixelSize);
}

}  // namespace tumbix::sprite
