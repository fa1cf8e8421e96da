#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/application.h"
#include "app/platform/published.h"
#include "app/ui/app_view_model.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tumbix {

// The tray icon and its menu, the user's main control of the pet: show or hide it, mute
// or unmute it, open the preferences, quit. Two titles follow the view model, whoever
// changes it. Needs a QApplication; main thread only.
class MenuBarView {
 public:
  // Opens a window by its identifier, or brings it forward when it is open.
  using OpenWindowAction = std::function<void(const std::string& identifier)>;

  // Builds the menu and shows the tray icon at once. Without a tray on the desktop the
  // icon cannot be seen, which one diagnostic line says; it appears if a tray starts later.
  // `viewModel` and `application` must outlive the view.
  MenuBarView(AppViewModel& viewModel, OpenWindowAction openWindow,
              Application& application = Application::shared());
  ~MenuBarView();
  MenuBarView(const MenuBarView&) = delete;
  MenuBarView& operator=(const MenuBarView&) = delete;

  void togglePetVisibility();
  void toggleMute();
  void openPreferences();
  void quitApp();

  QMenu& menu() { return *menu_; }
  QSystemTrayIcon& trayIcon() { return *trayIcon_; }

 private:
  AppViewModel& viewModel_;
  OpenWindowAction openWindow_;
  Application& application_;
  std::unique_ptr<QMenu> menu_;
  // Declared after the menu so it goes first: the tray only borrows the menu.
  std::unique_ptr<QSystemTrayIcon> trayIcon_;
  QAction* petVisibilityItem_ = nullptr;
  QAction* muteItem_ = nullptr;
  std::vector<Cancellable> cancellables_;
};

}  // namespace tumbix
