#include "app/platform/overlay_surface.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <QAbstractNativeEventFilter>
#include <QBackingStore>
#include <QGuiApplication>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/diagnostics.h"
#include "app/platform/sprite/node.h"
#include "app/platform/sprite/scene.h"
#include "app/platform/sprite_painter.h"
#include "app/platform/sprite_windows.h"
#include "app/platform/xcb_reply.h"

namespace tumbix {
namespace {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Device pixels of a logical region, rounded outwards.
QRegion deviceCover(const QRegion& logical, double factor) {
  if (factor == 1.0) return logical;
  QRegion result;
  for (const QRect& r : logical) {
    const int left = static_cast<int>(std::floor(r.left() * factor));
    const int top = static_cast<int>(std::floor(r.top() * factor));
    const int right = static_cast<int>(std::ceil((r.left() + r.width()) * factor));
    const int bottom = static_cast<int>(std::ceil((r.top() + r.height()) * factor));
    result += QRect(left, top, right - left, bottom - top);
  }
  return result;
}

// A logical region whose device pixels hold every device pixel of `device`. Qt rounds a
// logical rectangle's corner and size each on their own, which can fall a device pixel
// short of the outward rounding: one logical pixel more on every side covers that.
QRegion logicalCover(const QRegion& device, double factor) {
  if (factor == 1.0) return device;
  QRegion result;
  for (const QRect& r : device) {
    const int left = static_cast<int>(std::floor(r.left() / factor)) - 1;
    const int top = static_cast<int>(std::floor(r.top() / factor)) - 1;
    const int right = static_cast<int>(std::ceil((r.left() + r.width()) / factor)) + 1;
    const int bottom = static_cast<int>(std::ceil((r.top() + r.height()) / factor)) + 1;
    result += QRect(left, top, right - left, bottom - top);
  }
  return result;
}

// The X11 side of the window: whether a compositing manager owns the selection
// _NET_WM_CM_S<screen>, reported the moment the owner changes. Absent on other
// platforms, which compose windows themselves.
class X11Window final : public QAbstractNativeEventFilter {
 public:
  static std::unique_ptr<X11Window> attach(xcb_window_t window, std::function<void(bool)> compositorOwnerChanged) {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection() || window == XCB_NONE) return nullptr;
    return std::unique_ptr<X11Window>(new X11Window(x11->connection(), window, std::move(compositorOwnerChanged)));
  }

  ~X11Window() override {
    if (qApp) qApp->removeNativeEventFilter(this);
  }

  xcb_connection_t* connection() const { return c_; }
  // The screen the window is on; none when the server would not say.
  const xcb_screen_t* screen() const { return screen_; }
  bool compositorOwned() const { return compositorOwned_; }

  // Whether windows can be shaped: without that, every window shows its whole rectangle
  // and takes every click in it.
  bool canShape() const {
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c_, &xcb_shape_id);
    return shape && shape->present;
  }

  // An empty bounding shape: the window shows nothing at all, blended or not.
  void showNothing() { setShape(QRegion()); }

  // Only the region's device pixels are shown, blended or not, whatever the window holds.
  void setShape(const QRegion& deviceRegion) {
    std::vector<xcb_rectangle_t> rects;
    rects.reserve(static_cast<std::size_t>(deviceRegion.rectCount()));
    for (const QRect& r : deviceRegion) {
      rects.push_back({static_cast<std::int16_t>(r.x()), static_cast<std::int16_t>(r.y()),
                       static_cast<std::uint16_t>(r.width()), static_cast<std::uint16_t>(r.height())});
    }
    xcb_shape_rectangles(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_YX_BANDED, window_, 0, 0,
                         static_cast<std::uint32_t>(rects.size()), rects.data());
  }

  // Window background "None": the server never paints the window itself, so a part that a
  // new shape uncovers keeps what the screen showed there until the window's pixels come.
  void keepScreenUnderNewlyShownParts() {
    const std::uint32_t none = XCB_BACK_PIXMAP_NONE;
    xcb_change_window_attributes(c_, window_, XCB_CW_BACK_PIXMAP, &none);
  }

  void flush() { xcb_flush(c_); }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (xfixesFirstEvent_ < 0 || eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != xfixesFirstEvent_ + XCB_XFIXES_SELECTION_NOTIFY) return false;
    const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
    if (notify->selection != compositorAtom_) return false;
    const bool owned = notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER && notify->owner != XCB_NONE;
    if (owned != compositorOwned_) {
      compositorOwned_ = owned;
      compositorOwnerChanged_(owned);
    }
    return true;
  }

 private:
  X11Window(xcb_connection_t* c, xcb_window_t window, std::function<void(bool)> compositorOwnerChanged)
      : c_(c), window_(window), compositorOwnerChanged_(std::move(compositorOwnerChanged)) {
    int number = 0;
    if (auto geometry = reply(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window_), nullptr))) {
      for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c_)); it.rem; xcb_screen_next(&it), ++number) {
        if (it.data->root != geometry->root) continue;
        screen_ = it.data;
        break;
      }
    }
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen_ ? number : 0);
    static constexpr char kShadow[] = "_COMPTON_SHADOW";
    const auto selectionCookie = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
    const auto shadowCookie = xcb_intern_atom(c_, 0, sizeof kShadow - 1, kShadow);
    auto atom = reply(xcb_intern_atom_reply(c_, selectionCookie, nullptr));
    // A compositor that draws shadows would darken the desktop under the window's whole
    // rectangle, which it cannot tell shows nothing: picom and its like take 0 here for
    // none. Set before the window is first mapped, when they read it; the sprites' windows
    // take it from this one.
    if (auto shadow = reply(xcb_intern_atom_reply(c_, shadowCookie, nullptr))) {
      const std::uint32_t none = 0;
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, shadow->atom, XCB_ATOM_CARDINAL, 32, 1, &none);
    }
    if (!atom) return;
    compositorAtom_ = atom->atom;
    // Watch first, then ask: an owner change in between is reported, not missed.
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c_, &xcb_xfixes_id);
    if (xfixes && xfixes->present) {
      reply(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
      xcb_xfixes_select_selection_input(c_, window_, compositorAtom_,
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
      xfixesFirstEvent_ = xfixes->first_event;
      qApp->installNativeEventFilter(this);
    }
    auto owner = reply(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, compositorAtom_), nullptr));
    compositorOwned_ = owner && owner->owner != XCB_NONE;
  }

  xcb_connection_t* c_;
  xcb_window_t window_;
  const xcb_screen_t* screen_ = nullptr;  // in the connection's setup, which lives as long
  std::function<void(bool)> compositorOwnerChanged_;
  xcb_atom_t compositorAtom_ = XCB_NONE;
  int xfixesFirstEvent_ = -1;
  bool compositorOwned_ = false;
};

}  // namespace

ScreenFrame mainScreenVisibleFrame() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return {};
  const QRect r = screen->availableGeometry();
  return {static_cast<double>(r.x()), static_cast<double>(r.y()), static_cast<double>(r.width()),
          static_cast<double>(r.height())};
}

// Each frame the scene steps, and what changed is shown anew.
//
// On X11 each sprite is shown in a small window of its own (SpriteWindows), and this
// window, though shown, shows nothing: a walking sprite then costs a window move a frame,
// and no drawing, with or without a compositor. Without one, a translucent window would
// show its clear pixels black, so then the sprites' windows are shaped to their opaque
// parts. A compositor that starts owns its selection a moment before it draws the
// windows; until it does, they stay shaped. One that stops leaves them unblended, black
// only in a sprite's own rectangle and only until they are shaped again, at once.
//
// Elsewhere the platform blends the window, and it paints its sprites itself: only the
// old and the new place of a sprite whose pixels or position changed, each rectangle of
// device pixels one plain copy (Qt's raster engine spreads an image drawn under a ragged
// clip over its thread pool, waking every thread each frame).
//
// An X11 screen the sprites' windows cannot serve (pixels they do not know) gets that
// window too, always shaped to the sprites' opaque parts, compositor or not: a compositor
// that starts or stops then never finds it unshaped, at the cost of the soft edges that a
// blending compositor would show. A paint never puts a pixel less than half opaque
// inside the shape: the shape first narrows to what both the pixels shown and the ones
// painted hold opaque, and widens once the paint is on the screen. Where the server
// cannot shape windows, or Qt cannot paint at the screen's depth, nothing could show the
// cat without covering the desktop: the window is never shown, and says so once.
class OverlaySurface::Widget final : public QWidget {
 public:
  Widget(ScreenFrame screenFrame, FrameClock clock)
      : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                             Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus |
                             // Reparenting window managers otherwise take the clicks.
                             Qt::X11BypassWindowManagerHint),
        view(sprite::Size{screenFrame.width, screenFrame.height}), ownClock(clock == FrameClock::display) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(QRect(static_cast<int>(screenFrame.x), static_cast<int>(screenFrame.y),
                      static_cast<int>(screenFrame.width), static_cast<int>(screenFrame.height)));
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double hz = screen && screen->refreshRate() > 1 ? screen->refreshRate() : 60.0;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(static_cast<int>(std::lround(1000.0 / hz)));
    QObject::connect(&timer, &QTimer::timeout, [this] { frame(steadySeconds()); });
    // The native window exists from here on.
    const auto window = static_cast<xcb_window_t>(winId());
    x11 = X11Window::attach(window, [this](bool owned) { compositorOwnerChanged(owned); });
    if (x11 && x11->screen()) sprites = SpriteWindows::create(x11->connection(), window, *x11->screen());
    if (sprites) {
      x11->showNothing();
      awaitingCompositor = x11->compositorOwned();
    } else if (x11) {
      const char* problem =
          !x11->canShape() ? "the X server cannot shape windows; the cat is not shown, since its window would cover the desktop"
          : !qtCanPaint()  ? "the app cannot draw at this screen's pixel depth; the cat is not shown"
                           : nullptr;
      if (problem) {
        cannotShow = true;
        printLine(std::string("Tumbix: ") + problem);
      } else {
        shaped = true;
        x11->keepScreenUnderNewlyShownParts();
      }
    }
  }

  void frame(double time) {
    const auto& scene = view.scene();
    if (!scene || cannotShow) return;
    scene->step(time);
    awaitCompositor();
    const double dpr = devicePixelRatioF();
    std::vector<DrawnSprite> next = collect();
    if (sprites) {
      if (next != current) {
        sprites->present(next, dpr);
        sprites->flush();
        ++presented;
      }
      current = std::move(next);
      return;
    }
    QRegion dirty;
    for (std::size_t i = 0; i < std::max(next.size(), current.size()); ++i) {
      const bool same = i < next.size() && i < current.size() && next[i] == current[i];
      if (same) continue;
      const QRect before = i < current.size() ? current[i].deviceRect(dpr) : QRect();
      const QRect after = i < next.size() ? next[i].deviceRect(dpr) : QRect();
      // A step of a walk overlaps its last place: one rectangle around both is one copy
      // to the window instead of three bands.
      if (before.intersects(after)) {
        dirty += before.united(after);
      } else {
        dirty += before;
        dirty += after;
      }
    }
    current = std::move(next);
    if (!dirty.isEmpty()) update(logicalCover(dirty, dpr));
  }

  void orderFront() {
    ordered = true;
    if (cannotShow) return;
    current = collect();
    if (shaped) {
      // Before the window is mapped: no unshaped moment. Until its first paint the shape
      // shows the screen as it was.
      applyShape(shapeOf(current));
      x11->flush();
    }
    show();
    raise();
    if (sprites) {
      // Blended from their first frame where a compositor already draws them; shaped,
      // placed and painted before they are mapped, just above this window.
      awaitCompositor();
      sprites->present(current, devicePixelRatioF());
      sprites->show();
      sprites->flush();
      ++presented;
      return;
    }
    update();  // the whole window with the scene as it is now, at its first exposure
  }

  void orderOut() {
    ordered = false;
    if (sprites) {
      sprites->hide();
      sprites->flush();
    }
    hide();
  }

  void setCompositorRunning(bool running) {
    awaitingCompositor = false;
    if (!sprites) return;
    sprites->setBlended(running);
    sprites->flush();
  }

  void paintEvent(QPaintEvent* event) override {
    if (sprites || cannotShow) return;  // nothing here: the sprites have windows of their own, or nothing shows
    const double dpr = devicePixelRatioF();
    if (shaped) {
      // Sent before Qt sends the paint, on the same connection.
      paintedShape = shapeOf(current);
      const QRegion both = applied & paintedShape;
      if (!both.xored(applied).isEmpty()) applyShape(both);
      if (!presentQueued) {
        presentQueued = true;
        // Runs after this paint has been sent to the window.
        QMetaObject::invokeMethod(this, [this] { widenShape(); }, Qt::QueuedConnection);
      }
    }
    QPainter p(this);
    p.setWorldTransform(QTransform::fromScale(1.0 / dpr, 1.0 / dpr));
    // Exactly the device pixels that Qt cleared and sends to the window after this paint,
    // whatever its rounding of the logical region; the event's region, outwards, only
    // where there is no such clip.
    QRegion area = p.paintEngine() ? p.paintEngine()->systemClip() : QRegion();
    if (area.isEmpty()) area = deviceCover(event->region(), dpr);
    for (const QRect& r : area) paintSprites(p, current, r, dpr);
    ++presented;
  }

  bool isOrderedFront() const { return cannotShow ? ordered : isVisible(); }

  void showEvent(QShowEvent*) override {
    if (ownClock) timer.start();
  }
  void hideEvent(QHideEvent*) override { timer.stop(); }

  sprite::View view;
  int presented = 0;

 private:
  std::vector<DrawnSprite> collect() {
    std::vector<DrawnSprite> drawn;
    const auto& scene = view.scene();
    if (!scene) return drawn;
    const double dpr = devicePixelRatioF();
    for (const auto& node : scene->children()) {
      if (auto sprite = painter.prepare(*node, view.size().height, dpr)) drawn.push_back(std::move(*sprite));
    }
    std::stable_sort(drawn.begin(), drawn.end(),
                     [](const DrawnSprite& a, const DrawnSprite& b) { return a.zPosition < b.zPosition; });
    return drawn;
  }

  // The sprites' pixels in one rectangle of device pixels, each piece a plain copy.
  // The lowest sprite that covers the whole rectangle is copied rather than blended, which
  // also clears what was there; otherwise the rectangle is cleared first.
  static void paintSprites(QPainter& p, const std::vector<DrawnSprite>& drawn, const QRect& r, double dpr) {
    bool cleared = false;
    for (const auto& sprite : drawn) {
      const QRect place = sprite.deviceRect(dpr);
      if (!place.intersects(r)) continue;
      if (!cleared && !place.contains(r)) {
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(r, Qt::transparent);
        cleared = true;
      }
      p.setCompositionMode(cleared ? QPainter::CompositionMode_SourceOver : QPainter::CompositionMode_Source);
      SpritePainter::paint(p, sprite, r, dpr);
      cleared = true;
    }
    if (!cleared) {
      p.setCompositionMode(QPainter::CompositionMode_Source);
      p.fillRect(r, Qt::transparent);
    }
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }

  // Qt paints into an image of the window's own pixels, and has no format for some (8
  // bits a pixel): it would then warn at every paint and show nothing. At a scale other
  // than 1 the device to paint on exists only from the begin of a paint to its end (the
  // begin then warns once where it cannot paint).
  bool qtCanPaint() {
    QBackingStore* store = backingStore();
    if (!store) return false;
    store->resize(size());
    if (QPaintDevice* device = store->paintDevice()) return device->paintEngine() != nullptr;
    store->beginPaint(QRegion());
    QPaintDevice* device = store->paintDevice();
    const bool can = device && device->paintEngine();
    store->endPaint();
    return can;
  }

  QRegion shapeOf(const std::vector<DrawnSprite>& drawn) const {
    QRegion region;
    for (const auto& sprite : drawn) region += sprite.shape(devicePixelRatioF());
    return region;
  }

  void applyShape(const QRegion& region) {
    applied = region;
    x11->setShape(region);
  }

  // The server drops what is drawn outside a window's shape: the part the shape gains is
  // sent again.
  void widenShape() {
    presentQueued = false;
    const QRegion grown = paintedShape - applied;
    if (grown.isEmpty()) return;
    applyShape(paintedShape);
    if (backingStore() && windowHandle() && isVisible()) {
      backingStore()->flush(logicalCover(grown, devicePixelRatioF()), windowHandle());
    }
    x11->flush();
  }

  void compositorOwnerChanged(bool owned) {
    if (!owned) {
      setCompositorRunning(false);
      return;
    }
    awaitingCompositor = true;
    framesAwaited = 0;
    awaitCompositor();
  }

  // Asked at each frame while a compositor is taking over, until it draws the windows;
  // after a second, once a second, for one that holds its selection and draws nothing.
  void awaitCompositor() {
    if (!awaitingCompositor || !sprites) return;
    if (framesAwaited++ > 60 && framesAwaited % 60 != 0) return;
    if (sprites->isRedirected()) setCompositorRunning(true);
  }

  const bool ownClock;  // else only frame() steps the scene
  QTimer timer;
  SpritePainter painter;
  std::unique_ptr<X11Window> x11;
  std::unique_ptr<SpriteWindows> sprites;  // on X11: where the sprites are shown
  bool awaitingCompositor = false;         // one owns its selection but does not draw the windows yet
  int framesAwaited = 0;
  bool shaped = false;      // X11 without the sprites' windows: this one, shaped
  QRegion applied;          // its shape, device pixels
  QRegion paintedShape;     // the opaque parts of what the last paint drew
  bool presentQueued = false;
  bool cannotShow = false;  // X11 where nothing can show the sprites without covering the desktop
  bool ordered = false;     // ordered front, whether shown or not
  std::vector<DrawnSprite> current;        // the scene at its last step, in drawing order
};

OverlaySurface::OverlaySurface(ScreenFrame frame, FrameClock clock)
    : widget_(std::make_unique<Widget>(frame, clock)) {}
OverlaySurface::~OverlaySurface() = default;

sprite::View& OverlaySurface::view() { return widget_->view; }
void OverlaySurface::orderFront() { widget_->orderFront(); }
void OverlaySurface::orderOut() { widget_->orderOut(); }
bool OverlaySurface::isVisible() const { return widget_->isOrderedFront(); }
void OverlaySurface::frame(double time) { widget_->frame(time); }
void OverlaySurface::setCompositorRunning(bool running) { widget_->setCompositorRunning(running); }
int OverlaySurface::presentedFrames() const { return widget_->presented; }
QWidget& OverlaySurface::widget() { return *widget_; }

}  // namespace tumbix
