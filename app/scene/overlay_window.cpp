/*
 * Builds the overlay surface over the main screen's visible frame, creates the pet scene at the
 * view's size and presents it, then subscribes the scene to each pair of the view model's
 * character and state.
 */
#include "app/scene/overlay_window.h"

#include "app/ui/app_view_model.h"

namespace tumbix {

OverlayWindow::OverlayWindow(AppViewModel& viewModel, Bundle bundle)
    : surface_(mainScreenVisibleFrame()), self_(std::make_shared<OverlayWindow*>(this)) {
  sprite::View& view = surface_.view();
  petScene_ = PetScene::create(view.size(), std::move(bundle));
  view.presentScene(petScene_);
  bind(viewModel);
}

OverlayWindow::~OverlayWindow() = default;

void OverlayWindow::bind(AppViewModel& viewModel) {
  std::weak_ptr<OverlayWindow*> weak = self_;
  combineLatest(viewModel.selectedCharacter, viewModel.behaviorState)
      .sink([weak](const CharacterDefinition& character, PetBehaviorState state) {
        // Locking fails once the window and its self_ are destroyed, so late pairs are dropped.
        const auto window = weak.lock();
        if (!window || !(*window)->petScene_) return;
        (*window)->petScene_->apply(character, state);
      })
      .store(cancellables_);
}

}  // namespace tumbix
