#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "app/platform/sprite_painter.h"

struct xcb_connection_t;
struct xcb_screen_t;

namespace tumbix {

// A sprite as a window of its own shows it: its frame, and its place in device pixels
// from the overlay's top-left corner.
struct SpriteLook {
  QRect place;
  std::shared_ptr<const PreparedFrame> frame;
  bool operator==(const SpriteLook&) const = default;
};

// One change to a sprite's window, applied by the X server in the order given. The
// window's pixels are its frame, painted by the server itself; its shape is in the
// window's own coordinates, and moves with it.
struct WindowStep {
  enum class Kind { SetShape, Place, SetFrame };
  Kind kind;
  QRegion shape;                               // SetShape
  QRect place;                                 // Place: position and size
  std::shared_ptr<const PreparedFrame> frame;  // SetFrame
};

// Where no compositor blends a window it shows every pixel of its shape as it is, so the
// shape must never hold a pixel of the frame shown that is less than half opaque. These
// give the steps that keep it so at every step, and otherwise as few as will do:
// a move keeps the frame and its shape; a new frame first narrows the shape to what both
// frames hold opaque, then takes the new place and frame, then widens the shape.
// Where a compositor blends it the window is never shaped: it shows its whole frame.
std::vector<WindowStep> stepsInto(const SpriteLook& to, bool blended);  // a window not yet shown
std::vector<WindowStep> stepsBetween(const SpriteLook& from, const SpriteLook& to, bool blended);

// On X11, the overlay's sprites each in a small window of its own, above the overlay,
// which then shows nothing itself: a sprite that walks moves its window, and only a new
// frame changes what the window holds. The windows are like the overlay in every other
// way: above ordinary windows, on every desktop, outside the window manager's care,
// never focused, and every click passes through them. Each frame is sent to the server
// once, as a pixmap that then serves as a window's background.
//
// Where no compositor blends them the windows have the screen's own depth: a window with
// alpha on a screen without would be composed onto it by the server at every move
// (showing its clear pixels black all the same). Where one blends them they have alpha.
// A change between the two puts a window of the other kind, with the same look, just
// above each window, and then takes the old one away: off the screen while a compositor
// draws it, destroyed once none does.
//
// Every window takes its place and frame as it is made, and is mapped before it is ever
// moved or restacked; none asks a compositor for a shadow.
class SpriteWindows {
 public:
  // Nothing when the display lacks the shape extension, or its screen's pixels are not
  // true colour of 32 bits (depth 24 or 30) or 16 bits (depth 16 or 15).
  static std::unique_ptr<SpriteWindows> create(xcb_connection_t* connection, std::uint32_t overlayWindow,
                                               const xcb_screen_t& screen);
  ~SpriteWindows();
  SpriteWindows(const SpriteWindows&) = delete;
  SpriteWindows& operator=(const SpriteWindows&) = delete;

  // The sprites in drawing order, each at its device rectangle from the overlay's corner.
  void present(const std::vector<DrawnSprite>& sprites, double devicePixelRatio);
  // Blended only where the display has a visual with alpha.
  void setBlended(bool blended);
  void show();
  void hide();
  // Whether a compositor has taken over the drawing of (unblended) windows: the server
  // then keeps their pixels apart ("redirected"). One round trip.
  bool isRedirected();
  void flush();

 private:
  // Windows of one visual, and the frames sent for them.
  struct Kind {
    std::uint32_t visual = 0;
    std::uint8_t depth = 0;
    std::uint32_t colormap = 0;  // none: the screen's own
    std::uint32_t gc = 0;
    QImage::Format format = QImage::Format_ARGB32_Premultiplied;  // the pixels as the server takes them
    struct Pixmap {
      std::shared_ptr<const PreparedFrame> frame;  // kept, so that its address is not reused
      std::uint32_t id;
    };
    std::map<const PreparedFrame*, Pixmap> pixmaps;
  };
  struct Window {
    std::uint32_t id = 0;  // none while hidden
    SpriteLook shown;
  };

  SpriteWindows(xcb_connection_t* connection, std::uint32_t overlayWindow, std::uint32_t root, Kind plain,
                Kind alpha);
  Kind& kind() { return blended_ ? alpha_ : plain_; }
  std::uint32_t createWindow(const SpriteLook& look);
  void apply(std::uint32_t window, const std::vector<WindowStep>& steps);
  std::uint32_t pixmapFor(const std::shared_ptr<const PreparedFrame>& frame);
  void stack(std::uint32_t window, std::uint32_t above);
  void retire(std::uint32_t window);
  void destroyRetired();
  void raise();

  xcb_connection_t* c_;
  std::uint32_t overlay_;
  std::uint32_t root_;
  Kind plain_;
  Kind alpha_;  // no visual: the display has none with alpha
  // A property of the overlay's, of 32-bit values, that each window carries too.
  struct Property {
    std::uint32_t name;
    std::uint32_t type;
    std::vector<std::uint32_t> values;
  };
  std::vector<Property> told_;  // the overlay's window type, and its "no shadow" where set
  QPoint origin_;                    // the overlay's top-left corner on the screen
  bool shown_ = false;
  bool blended_ = false;
  std::vector<Window> windows_;
  std::vector<std::uint32_t> retired_;  // replaced while a compositor blends, kept mapped off the screen
  std::uint32_t probe_ = 0;             // a window of the screen's depth, off it, asked whether redirected
};

}  // namespace tumbix
