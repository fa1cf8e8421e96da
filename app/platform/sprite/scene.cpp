#include "app/platform/sprite/scene.h"

#include <utility>

namespace tumbix::sprite {

Scene::Scene(Size size) : size_(size) {}

Scene::~Scene() = default;

void Scene::addChild(std::shared_ptr<Node> node) { children_.push_back(std::move(node)); }

void Scene::step(double currentTime) {
  update(currentTime);
  // A callback may add children; those start with the next frame.
  const auto snapshot = children_;
  for (const auto& child : snapshot) child->advanceActions(currentTime);
}

void Scene::didMove(View&) {}

void Scene::update(double) {}

}  // namespace tumbix::sprite
