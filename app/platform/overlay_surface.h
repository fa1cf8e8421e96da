#pragma once

#include <memory>

#include "app/platform/sprite/view.h"

class QWidget;

namespace tumbix {

// A rectangle on the desktop, in the window system's y-down coordinates.
struct ScreenFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ScreenFrame&) const = default;
};

// The main screen's area without the panels; empty when there is no screen.
ScreenFrame mainScreenVisibleFrame();

// A borderless, transparent window that floats above the others on every desktop, never
// takes focus and lets every click through to what lies below, showing a sprite view.
// It steps the presented scene at display rate and shows anew only what changed. On X11
// the sprites are shown in small windows of their own that move with them, shaped to
// their opaque parts where no compositor blends them; the screen shows the same pixels
// at the same places as if this window drew them. Where such windows cannot be made, this
// window shows the sprites itself, shaped to them; where nothing can show them without
// covering the desktop, nothing is shown, and the app says so once.
class OverlaySurface {
 public:
  // Where the scene's time comes from: the surface's own timer at display rate while the
  // window is shown, or only the calls to frame() of whoever drives it (a test's virtual
  // clock), so that no frame at the wall clock's time falls between them.
  enum class FrameClock { display, callerOnly };

  explicit OverlaySurface(ScreenFrame frame, FrameClock clock = FrameClock::display);
  ~OverlaySurface();
  OverlaySurface(const OverlaySurface&) = delete;
  OverlaySurface& operator=(const OverlaySurface&) = delete;

  sprite::View& view();

  void orderFront();
  void orderOut();
  // Ordered front, also where nothing can be shown.
  bool isVisible() const;

  // One frame at the given scene time: the scene's step and the repaint it calls for.
  // The surface's own timer calls it at display rate while the window is shown.
  void frame(double time);

  // Whether a compositing manager blends the windows; on X11 the window learns it from the
  // server as it changes. Tests set it to stand in for a desktop with or without one.
  void setCompositorRunning(bool running);
  // How many times what the screen shows of the scene changed: a paint of this window, or
  // on X11 a new place or frame of the sprites' windows.
  int presentedFrames() const;

  QWidget& widget();

 private:
  class Widget;
  std::unique_ptr<Widget> widget_;
};

}  // namespace tumbix
