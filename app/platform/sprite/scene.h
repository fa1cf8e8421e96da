#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "app/platform/sprite/geometry.h"
#include "app/platform/sprite/node.h"

namespace tumbix::sprite {

class View;

// How a scene's size follows the view that presents it.
enum class ScaleMode {
  // The scene keeps its size and is stretched over the view.
  fill,
  // The scene takes the view's size, now and whenever the view is resized.
  resizeFill,
};

// What an archived scene carries. An archive without a size holds no scene, and a scene
// made from it declines.
struct SceneArchive {
  std::optional<Size> size;
};

// The root of the drawn nodes, in y-up coordinates with its origin at the bottom-left.
// Scenes are owned by shared pointers so that callbacks can hold them weakly.
class Scene : public std::enable_shared_from_this<Scene> {
 public:
  explicit Scene(Size size);
  virtual ~Scene();

  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  Size size() const { return size_; }
  void setSize(Size size) { size_ = size; }
  // From the origin to the size.
  Rect frame() const { return {{0, 0}, size_}; }

  Color backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(Color color) { backgroundColor_ = color; }
  ScaleMode scaleMode() const { return scaleMode_; }
  void setScaleMode(ScaleMode mode) { scaleMode_ = mode; }

  void addChild(std::shared_ptr<Node> node);
  // In the order they were added; a painter sorts them by z position.
  const std::vector<std::shared_ptr<Node>>& children() const { return children_; }

  // One frame: update(currentTime) first, then every child's actions up to currentTime.
  // The caller supplies the time, so tests drive scenes in virtual time.
  void step(double currentTime);

  // Called on every presentation in a view, also when presented again.
  virtual void didMove(View& view);
  // Called at the start of every frame with the scene time in seconds.
  virtual void update(double currentTime);

 private:
  Size size_;
  Color backgroundColor_ = {0, 0, 0, 1};
  ScaleMode scaleMode_ = ScaleMode::fill;
  std::vector<std::shared_ptr<Node>> children_;
};

}  // namespace tumbix::sprite
