#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/platform/sprite/geometry.h"

namespace tumbix::sprite {

// The decoded pixels behind a texture. Defined in texture_image.h, which only the code
// that draws includes, so that the scene and its tests never see the image library.
struct TextureImage;

// An image ready to be shown by a node. Copies share the same pixels, and two textures
// are equal when they share them, which is how tests tell frames apart.
class Texture {
 public:
  // The image in the file, or nothing when the file cannot be read or decoded.
  static std::optional<Texture> fromFile(const std::filesystem::path& path);

  // A fully transparent texture of the given pixel size; a zero width or height is kept
  // as it is (such a texture shows nothing).
  static Texture blank(Size pixelSize);

  // The image's size in pixels.
  Size size() const { return size_; }

  const TextureImage& image() const { return *image_; }

  bool operator==(const Texture& other) const { return image_ == other.image_; }

 private:
  Texture(std::shared_ptr<const TextureImage> image, Size size);

  std::shared_ptr<const TextureImage> image_;
  Size size_;
};

}  // namespace tumbix::sprite
