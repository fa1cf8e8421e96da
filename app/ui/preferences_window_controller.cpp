#include "app/ui/preferences_window_controller.h"

namespace tumbix {

PreferencesWindowController::PreferencesWindowController(AppViewModel& viewModel, Application& application)
    : viewModel_(viewModel), application_(application) {}

PreferencesWindowController::~PreferencesWindowController() = default;

void PreferencesWindowController::open() {
  if (!window_) window_ = std::make_unique<PreferenceView>(viewModel_, application_);
  // A minimised window is open too; bringing it forward means restoring it.
  window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace tumbix
