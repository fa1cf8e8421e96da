#pragma once

#include <memory>

#include "app/platform/sprite/view.h"

class QRegion;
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
// It steps the presented scene at display rate and repaints only what moved. Without a
// compositor a translucent window would cover the desktop in black, so then the window
// is shaped to the opaque part of its sprites, and the shape follows each frame only
// once the frame's pixels are on the window.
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
  bool isVisible() const;

  // One frame at the given scene time: the scene's step and the repaint it calls for.
  // The surface's own timer calls it at display rate while the window is shown.
  void frame(double time);

  // Whether a compositing manager blends the window; on X11 the window learns it from the
  // server as it changes. Tests set it to stand in for a desktop without one.
  void setCompositorRunning(bool running);
  // The window's bounding shape in device pixels, and whether it has one at all.
  bool isShaped() const;
  QRegion shape() const;

  QWidget& widget();

 private:
  class Widget;
  std::unique_ptr<Widget> widget_;
};

}  // namespace tumbix
