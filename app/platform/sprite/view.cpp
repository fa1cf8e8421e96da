#include "app/platform/sprite/view.h"

#include <utility>

namespace tumbix::sprite {

View::View(Size size) : size_(size) {}

void View::setSize(Size size) {
  size_ = size;
  if (scene_ && scene_->scaleMode() == ScaleMode::resizeFill) scene_->setSize(size);
}

void View::presentScene(std::shared_ptr<Scene> scene) {
  scene_ = std::move(scene);
  if (!scene_) return;
  if (scene_->scaleMode() == ScaleMode::resizeFill) scene_->setSize(size_);
  scene_->didMove(*this);
}

}  // namespace tumbix::sprite
