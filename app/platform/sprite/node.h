#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/sprite/action.h"
#include "app/platform/sprite/geometry.h"
#include "app/platform/sprite/texture.h"

namespace tumbix::sprite {

// A textured rectangle in its scene, centred on its position, and the actions that
// change it over time. A node without a texture is drawn in its colour.
class Node {
 public:
  Node(std::optional<Texture> texture, Color color, Size size);
  ~Node();

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Point position() const { return position_; }
  void setPosition(Point position);
  Size size() const { return size_; }
  void setSize(Size size);
  const std::optional<Texture>& texture() const { return texture_; }
  void setTexture(std::optional<Texture> texture);
  Color color() const { return color_; }
  void setColor(Color color);
  // A negative scale mirrors the drawing along that axis.
  double xScale() const { return xScale_; }
  void setXScale(double scale);
  double yScale() const { return yScale_; }
  void setYScale(double scale);
  // Higher values are drawn above lower ones.
  double zPosition() const { return zPosition_; }
  void setZPosition(double z);

  // The area the node covers in scene coordinates: its size times the magnitude of its
  // scales, centred on its position.
  Rect frame() const;

  // Counts every change of what the node looks like or where it is, so a painter can
  // tell whether anything needs drawing again without comparing textures.
  std::uint64_t revision() const { return revision_; }

  // Starts `action` at the next frame. Under a key, an action already running under the
  // same key is removed first.
  void run(Action action);
  void run(Action action, std::string key);
  // The action running under `key`, or none. The pointer lasts until that action ends
  // or is removed.
  const Action* action(std::string_view key) const;
  // Removed actions stop where they are: their later steps and callbacks never run.
  void removeAction(std::string_view key);
  void removeAllActions();
  bool hasActions() const;
  // The keys of the running actions in the order they were started, "" for those run
  // without one.
  std::vector<std::string> actionKeys() const;

  // Brings every action up to the scene time `now`; actions started since the last call
  // begin at `now`. Called by the scene once per frame.
  void advanceActions(double now);

 private:
  struct RunningAction;

  Point position_;
  Size size_;
  std::optional<Texture> texture_;
  Color color_;
  double xScale_ = 1;
  double yScale_ = 1;
  double zPosition_ = 0;
  std::uint64_t revision_ = 0;
  std::vector<std::shared_ptr<RunningAction>> actions_;
};

}  // namespace tumbix::sprite
