#pragma once

#include <memory>
#include <vector>

#include "app/platform/overlay_surface.h"
#include "app/platform/published.h"
#include "app/scene/pet_scene.h"

namespace tumbix {

class AppViewModel;

// The transparent, click-through window the pet lives in, over the main screen's
// visible area. It presents the pet scene and hands it every new pair of the view
// model's selected character and behaviour state. It does not show itself.
class OverlayWindow {
 public:
  explicit OverlayWindow(AppViewModel& viewModel, Bundle bundle = Bundle::main());
  ~OverlayWindow();
  OverlayWindow(const OverlayWindow&) = delete;
  OverlayWindow& operator=(const OverlayWindow&) = delete;

  void makeKeyAndOrderFront() { surface_.orderFront(); }
  void orderOut() { surface_.orderOut(); }
  bool isVisible() const { return surface_.isVisible(); }

  const std::shared_ptr<PetScene>& petScene() const { return petScene_; }
  OverlaySurface& surface() { return surface_; }

 private:
  void bind(AppViewModel& viewModel);

  OverlaySurface surface_;
  std::shared_ptr<PetScene> petScene_;
  std::vector<Cancellable> cancellables_;
  // The subscription reaches the window through this, so a pair that arrives after the
  // window is gone finds nothing.
  std::shared_ptr<OverlayWindow*> self_;
};

}  // namespace tumbix
