// The Tumbix application: the tray menu, the preferences window and the pet's
// overlay, around the one view model that the delegate owns.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/platform/application.h"
#include "app/platform/diagnostics.h"
#include "app/platform/display_probe.h"
#include "app/platform/qt_main_queue.h"
#include "app/platform/user_defaults.h"
#include "app/ui/app_delegate.h"
#include "app/ui/menu_bar_view.h"
#include "app/ui/preferences_window_controller.h"

namespace {

int signalPipe[2] = {-1, -1};

// Termination requests from outside (Ctrl-C, kill, the session ending) take the same
// road as the menu's quit item, so the daemon never outlives the app.
void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}

void routeTerminationSignals() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    char byte;
    [[maybe_unused]] auto n = ::read(signalPipe[0], &byte, 1);
    tumbix::Application::shared().terminate();
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // A Wayland session lets no client place itself or stay on top: use X11 there.
  if (std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  if (const auto problem = tumbix::unreachableDisplay(argc, argv)) {
    tumbix::printLine(*problem);
    return 1;
  }

  QApplication qtApp(argc, argv);
  QApplication::setApplicationName("Tumbix");
  // The app lives in the tray; closing the preferences must not end it.
  QApplication::setQuitOnLastWindowClosed(false);

  tumbix::QtMainQueue mainQueue;
  auto delegate = std::make_shared<tumbix::AppDelegate>(mainQueue, tumbix::UserDefaults::standard());
  auto& application = tumbix::Application::shared();
  application.setWillTerminateHandler([delegate] { delegate->applicationWillTerminate(); });
  routeTerminationSignals();

  tumbix::PreferencesWindowController preferences(*delegate->appViewModel());
  tumbix::MenuBarView menu(*delegate->appViewModel(),
                           [&preferences](const std::string& id) {
                             if (id == "preferences") preferences.open();
                           });

  // Launching has finished once the event loop runs. Held weakly: a timer that never
  // fired (a quit before the loop's first turn) would keep the delegate past the queue.
  QTimer::singleShot(0, [weak = std::weak_ptr(delegate)] {
    if (auto self = weak.lock()) self->applicationDidFinishLaunching();
  });
  const int status = QApplication::exec();
  // Also when the loop ended some other way: the session's end, which Qt turns into a
  // quit. Its earlier request to commit data is no end: it comes for a checkpoint too,
  // and the user may still cancel a logout.
  delegate->applicationWillTerminate();
  // The windows must go while the Qt application still exists.
  application.setWillTerminateHandler(nullptr);
  return status;
}
