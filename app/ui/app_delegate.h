#pragma once

#include <memory>
#include <vector>

#include "app/platform/published.h"
#include "app/ui/app_view_model.h"

namespace tumbix {

class OverlayWindow;

// Owns the view model (and through it the daemon) and the pet's window; shows or hides
// the window with the view model's pet-visibility flag; stops the daemon at exit, and
// lets the settings' pending write finish.
class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
 public:
  // Creates the daemon client and the view model, which starts the daemon.
  AppDelegate(MainQueue& mainQueue, UserDefaults& defaults, Bundle bundle = Bundle::main());
  ~AppDelegate();

  // Creates the overlay window and shows it (the pet is visible at every launch).
  void applicationDidFinishLaunching();
  void updateOverlayVisibility(bool visible);
  // Cancels the pending recovery and stops the daemon; once only. Returns once the
  // settings changed so far have been written: the process may end right after.
  void applicationWillTerminate();

  const std::shared_ptr<AppViewModel>& appViewModel() const { return appViewModel_; }
  OverlayWindow* overlayWindow() const { return overlayWindow_.get(); }

 private:
  Bundle bundle_;
  UserDefaults& defaults_;
  std::shared_ptr<AppViewModel> appViewModel_;
  std::unique_ptr<OverlayWindow> overlayWindow_;
  std::vector<Cancellable> cancellables_;
  bool terminated_ = false;
};

}  // namespace tumbix
