#include "app/ui/app_delegate.h"

#include "app/daemon/ipc_client.h"
#include "app/scene/overlay_window.h"

namespace tumbix {

AppDelegate::AppDelegate(MainQueue& mainQueue, UserDefaults& defaults, Bundle bundle)
    : bundle_(bundle),
      defaults_(defaults),
      appViewModel_(AppViewModel::create(IpcClient::create(mainQueue, bundle),
                                         AppViewModel::Environment{mainQueue, defaults, bundle})) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
  overlayWindow_ = std::make_unique<OverlayWindow>(*appViewModel_, bundle_);
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  appViewModel_->isPetVisible
      .sink([weak](bool visible) {
        if (auto self = weak.lock()) self->updateOverlayVisibility(visible);
      })
      .store(cancellables_);
}

void AppDelegate::updateOverlayVisibility(bool visible) {
  if (!overlayWindow_) return;
  if (visible) {
    overlayWindow_->makeKeyAndOrderFront();
  } else {
    overlayWindow_->orderOut();
  }
}

void AppDelegate::applicationWillTerminate() {
  if (terminated_) return;
  terminated_ = true;
  if (const auto& task = appViewModel_->recoveryTask()) task->cancel();
  appViewModel_->ipcClient().stop();
  // Settings are written off the main thread; the latest change must not be lost at exit.
  defaults_.flush();
}

}  // namespace tumbix
