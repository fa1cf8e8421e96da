// How long after a hit the pet's window shows its first frame of the run: the hit is
// handled as the app handles a daemon line (the hit line is logged first), then the
// event loop runs until the overlay shows a new frame (a paint, or on X11 a new place or
// frame of the sprite's own window). Hits alternate between muted and with sound,
// so that both figures come from the same run under the same load; the sound goes to
// SDL's dummy output unless SDL_AUDIODRIVER names another. Run it on an X server (Xvfb
// with a compositor will do); what the compositor adds is not part of the figure.
//   app_frame_latency [HITS_PER_MODE]
// Not a test: it reports numbers and asserts nothing.
#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/platform/qt_main_queue.h"
#include "app/platform/user_defaults.h"
#include "app/scene/overlay_window.h"
#include "app/ui/app_delegate.h"

namespace {

void runFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

struct Figures {
  std::vector<double> ms;
  int missed = 0;

  void print(const char* mode) {
    if (ms.empty()) {
      std::printf("%s: no new frame within 0.5 s of any of %d hits\n", mode, missed);
      return;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%s: hit line to the first new frame over %zu hits (%d without one within 0.5 s): "
                "median %.1f ms, best %.1f ms, worst %.1f ms\n",
                mode, ms.size(), missed, ms[ms.size() / 2], ms.front(), ms.back());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int hitsPerMode = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  ::setenv("SDL_AUDIODRIVER", "dummy", 0);
  QApplication app(argc, argv);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tumbix-frame-latency";
  std::filesystem::create_directories(dir);
  tumbix::UserDefaults defaults(dir / "settings.json");
  tumbix::QtMainQueue queue;
  auto delegate = std::make_shared<tumbix::AppDelegate>(queue, defaults, tumbix::Bundle(TUMBIX_RESOURCES));
  delegate->applicationDidFinishLaunching();
  auto& model = *delegate->appViewModel();
  const tumbix::OverlaySurface& surface = delegate->overlayWindow()->surface();
  runFor(1000);

  Figures muted;
  Figures withSound;
  for (int i = 0; i < 2 * hitsPerMode; ++i) {
    const bool mute = i % 2 == 0;
    Figures& figures = mute ? muted : withSound;
    model.setIsMuted(mute);
    model.behaviorState.set(tumbix::PetBehaviorState::idleWalk);
    runFor(600);  // walking again, past the debounce, and the previous sound (if any) still playing
    const int before = surface.presentedFrames();
    QElapsedTimer t;
    t.start();
    model.handleHit(0.5);
    while (surface.presentedFrames() == before && t.elapsed() < 500) {
      QApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
    }
    if (surface.presentedFrames() != before) {
      figures.ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    } else {
      ++figures.missed;
    }
  }
  delegate->applicationWillTerminate();
  std::filesystem::remove_all(dir);
  muted.print("muted");
  withSound.print("with sound");
  return muted.ms.empty() || withSound.ms.empty() ? 1 : 0;
}
