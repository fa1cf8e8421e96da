// How long after a hit the pet's window paints its first frame of the run: the hit is
// handled as the app handles a daemon line (the hit line is logged first), then the
// event loop runs until the overlay paints. Run it on an X server (Xvfb with a
// compositor will do); what the compositor adds is not part of the figure.
//   app_frame_latency [--muted]
// Not a test: it reports numbers and asserts nothing.
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "app/platform/qt_main_queue.h"
#include "app/platform/user_defaults.h"
#include "app/scene/overlay_window.h"
#include "app/ui/app_delegate.h"

namespace {

class PaintCounter final : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
  int paints = 0;
};

void runFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

}  // namespace

int main(int argc, char** argv) {
  const bool muted = argc > 1 && std::strcmp(argv[1], "--muted") == 0;
  QApplication app(argc, argv);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tumbix-frame-latency";
  std::filesystem::create_directories(dir);
  tumbix::UserDefaults defaults(dir / "settings.json");
  tumbix::QtMainQueue queue;
  auto delegate = std::make_shared<tumbix::AppDelegate>(queue, defaults, tumbix::Bundle(TUMBIX_RESOURCES));
  delegate->applicationDidFinishLaunching();
  auto& model = *delegate->appViewModel();
  model.setIsMuted(muted);
  PaintCounter counter;
  delegate->overlayWindow()->surface().widget().installEventFilter(&counter);
  runFor(1000);

  std::vector<double> ms;
  int missed = 0;
  for (int i = 0; i < 40; ++i) {
    model.behaviorState.set(tumbix::PetBehaviorState::idleWalk);
    runFor(600);  // walking again, and past the debounce
    const int before = counter.paints;
    QElapsedTimer t;
    t.start();
    model.handleHit(0.5);
    while (counter.paints == before && t.elapsed() < 500) {
      QApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
    }
    if (counter.paints != before) {
      ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    } else {
      ++missed;
    }
  }
  delegate->applicationWillTerminate();
  std::filesystem::remove_all(dir);
  if (ms.empty()) return 1;
  std::sort(ms.begin(), ms.end());
  std::printf("%s: hit line to first painted frame over %zu hits (%d without a paint within 0.5 s): "
              "median %.1f ms, best %.1f ms, worst %.1f ms\n",
              muted ? "muted" : "with sound", ms.size(), missed, ms[ms.size() / 2], ms.front(), ms.back());
  return 0;
}
