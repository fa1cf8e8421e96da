#include "app/platform/sprite/node.h"

#include <algorithm>
#include <cmath>

namespace tumbix::sprite {

struct Node::RunningAction {
  std::string key;
  // Declared before the runner, which refers into the action's parameters and so must go first.
  Action action;
  std::unique_ptr<Action::Runner> runner;  // made at the first frame after the start
  bool cancelled = false;
};

Node::Node(std::optional<Texture> texture, Color color, Size size)
    : size_(size), texture_(std::move(texture)), color_(color) {}

Node::~Node() = default;

void Node::setPosition(Point position) {
  if (position == position_) return;
  position_ = position;
  ++revision_;
}

void Node::setSize(Size size) {
  if (size == size_) return;
  size_ = size;
  ++revision_;
}

void Node::setTexture(std::optional<Texture> texture) {
  if (texture == texture_) return;
  texture_ = std::move(texture);
  ++revision_;
}

void Node::setColor(Color color) {
  if (color == color_) return;
  color_ = color;
  ++revision_;
}

void Node::setXScale(double scale) {
  if (scale == xScale_) return;
  xScale_ = scale;
  ++revision_;
}

void Node::setYScale(double scale) {
  if (scale == yScale_) return;
  yScale_ = scale;
  ++revision_;
}

void Node::setZPosition(double z) {
  if (z == zPosition_) return;
  zPosition_ = z;
  ++revision_;
}

Rect Node::frame() const {
  const double width = size_.width * std::abs(xScale_);
  const double height = size_.height * std::abs(yScale_);
  return {{position_.x - width * 0.5, position_.y - height * 0.5}, {width, height}};
}

void Node::run(Action action) { run(std::move(action), std::string()); }

void Node::run(Action action, std::string key) {
  if (!key.empty()) removeAction(key);
  actions_.push_back(std::make_shared<RunningAction>(RunningAction{std::move(key), std::move(action)}));
}

const Action* Node::action(std::string_view key) const {
  for (const auto& running : actions_) {
    if (!running->key.empty() && running->key == key) return &running->action;
  }
  return nullptr;
}

void Node::removeAction(std::string_view key) {
  if (key.empty()) return;
  std::erase_if(actions_, [&](const std::shared_ptr<RunningAction>& running) {
    if (running->key != key) return false;
    running->cancelled = true;
    return true;
  });
}

void Node::removeAllActions() {
  for (const auto& running : actions_) running->cancelled = true;
  actions_.clear();
}

bool Node::hasActions() const { return !actions_.empty(); }

std::vector<std::string> Node::actionKeys() const {
  std::vector<std::string> keys;
  for (const auto& running : actions_) keys.push_back(running->key);
  return keys;
}

void Node::advanceActions(double now) {
  // Callbacks may add or remove actions while we walk them: walk a copy, which also keeps
  // a removed action alive until its own callback has returned.
  const auto snapshot = actions_;
  for (const auto& running : snapshot) {
    if (running->cancelled) continue;
    if (!running->runner) running->runner = running->action.makeRunner(*this, now);
    const auto ended = running->runner->advance(now, running->cancelled);
    if (ended && !running->cancelled) {
      std::erase(actions_, running);
    }
  }
}

}  // namespace tumbix::sprite
