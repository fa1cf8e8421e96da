#include "app/ui/menu_bar_view.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QAction>
#include <QtGui/QCursor>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

#include "app/platform/diagnostics.h"
#include "app/ui/paw_print_icon.h"

namespace tumbix {
namespace {

QString text(const char* english) { return QCoreApplication::translate("MenuBarView", english); }

}  // namespace

MenuBarView::MenuBarView(AppViewModel& viewModel, OpenWindowAction openWindow, Application& application)
    : viewModel_(viewModel),
      openWindow_(std::move(openWindow)),
      application_(application),
      menu_(std::make_unique<QMenu>()),
      trayIcon_(std::make_unique<QSystemTrayIcon>()) {
  menu_->setTitle(text("Tumbix"));
  petVisibilityItem_ = menu_->addAction(QString(), [this] { togglePetVisibility(); });
  muteItem_ = menu_->addAction(QString(), [this] { toggleMute(); });
  menu_->addSeparator();
  menu_->addAction(text("Preference..."), [this] { openPreferences(); });
  menu_->addSeparator();
  menu_->addAction(text("Quit Tumbix"), [this] { quitApp(); });

  // The values' own streams carry the new value; the will-change notice comes before it
  // is stored and would show the old state.
  viewModel_.isPetVisible
      .sink([this](bool visible) { petVisibilityItem_->setText(visible ? text("Hide Pet") : text("Show Pet")); })
      .store(cancellables_);
  viewModel_.isMuted
      .sink([this](bool muted) { muteItem_->setText(muted ? text("Unmute Sound") : text("Mute Sound")); })
      .store(cancellables_);

  trayIcon_->setIcon(pawPrintIcon());
  trayIcon_->setToolTip(text("Tumbix"));
  trayIcon_->setContextMenu(menu_.get());
  // A menu-bar extra opens on a plain click; most trays give only the context menu for
  // the right button, so the left one pops the same menu up.
  QObject::connect(trayIcon_.get(), &QSystemTrayIcon::activated, menu_.get(),
                   [menu = menu_.get()](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) menu->popup(QCursor::pos());
                   });
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    printLine("Tumbix: no system tray is available; the menu-bar icon cannot be shown");
  }
  trayIcon_->show();
}

MenuBarView::~MenuBarView() = default;

void MenuBarView::togglePetVisibility() { viewModel_.isPetVisible.set(!viewModel_.isPetVisible.value()); }

void MenuBarView::toggleMute() { viewModel_.setIsMuted(!viewModel_.isMuted.value()); }

void MenuBarView::openPreferences() {
  // Regular first, so the window opens as that of an app with a taskbar presence.
  application_.setActivationPolicy(ActivationPolicy::regular);
  application_.activateIgnoringOtherApps(true);
  if (openWindow_) openWindow_("preferences");
}

void MenuBarView::quitApp() { application_.terminate(); }

}  // namespace tumbix
