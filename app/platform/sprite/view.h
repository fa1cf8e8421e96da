#pragma once

#include <memory>

#include "app/platform/sprite/geometry.h"
#include "app/platform/sprite/scene.h"

namespace tumbix::sprite {

// Where a scene is shown: only its size and the scene it presents. Drawing and the frame
// clock belong to whoever owns the view.
class View {
 public:
  explicit View(Size size);

  Size size() const { return size_; }
  // A presented resize-fill scene takes the new size.
  void setSize(Size size);

  // Makes `scene` the presented one and tells it so through didMove, also when it is
  // already presented here.
  void presentScene(std::shared_ptr<Scene> scene);
  const std::shared_ptr<Scene>& scene() const { return scene_; }

 private:
  Size size_;
  std::shared_ptr<Scene> scene_;
};

}  // namespace tumbix::sprite
