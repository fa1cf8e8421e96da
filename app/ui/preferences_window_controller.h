#pragma once

#include <memory>

#include "app/platform/application.h"
#include "app/ui/app_view_model.h"
#include "app/ui/preference_view.h"

namespace tumbix {

// The app's one preferences window: made on the first open, brought forward on every
// later one, kept (hidden) when the user closes it.
class PreferencesWindowController {
 public:
  // `viewModel` and `application` must outlive the controller.
  explicit PreferencesWindowController(AppViewModel& viewModel, Application& application = Application::shared());
  ~PreferencesWindowController();
  PreferencesWindowController(const PreferencesWindowController&) = delete;
  PreferencesWindowController& operator=(const PreferencesWindowController&) = delete;

  void open();

  // None before the first open.
  PreferenceView* window() const { return window_.get(); }

 private:
  AppViewModel& viewModel_;
  Application& application_;
  std::unique_ptr<PreferenceView> window_;
};

}  // namespace tumbix
