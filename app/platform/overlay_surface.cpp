#include "app/platform/overlay_surface.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <QAbstractNativeEventFilter>
#include <QBackingStore>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/sprite/node.h"
#include "app/platform/sprite/scene.h"
#include "app/platform/sprite_painter.h"

namespace tumbix {
namespace {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
XcbReply<T> reply(T* raw) {
  return XcbReply<T>(raw, &std::free);
}

// Regions in device pixels and in the widget's logical pixels; each way rounds outwards,
// so nothing that changed is left out.
QRegion scaled(const QRegion& region, double factor) {
  if (factor == 1.0) return region;
  QRegion result;
  for (const QRect& r : region) {
    const int left = static_cast<int>(std::floor(r.left() * factor));
    const int top = static_cast<int>(std::floor(r.top() * factor));
    const int right = static_cast<int>(std::ceil((r.left() + r.width()) * factor));
    const int bottom = static_cast<int>(std::ceil((r.top() + r.height()) * factor));
    result += QRect(left, top, right - left, bottom - top);
  }
  return result;
}

// The X11 side of the window: its bounding shape, and whether a compositing manager
// runs on its screen (one owns the selection _NET_WM_CM_S<screen>), reported the moment
// the owner changes. Absent on other platforms, which compose windows themselves.
class X11Window final : public QAbstractNativeEventFilter {
 public:
  static std::unique_ptr<X11Window> attach(xcb_window_t window, std::function<void(bool)> compositorChanged) {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection() || window == XCB_NONE) return nullptr;
    return std::unique_ptr<X11Window>(new X11Window(x11->connection(), window, std::move(compositorChanged)));
  }

  ~X11Window() override {
    if (qApp) qApp->removeNativeEventFilter(this);
  }

  bool compositorRunning() const { return compositorRunning_; }

  // Window background "None": the server never paints the window itself, so a part that a
  // new shape uncovers keeps what the screen showed there until our pixels arrive,
  // instead of flashing the background.
  void keepScreenUnderNewlyShownParts() {
    const std::uint32_t none = XCB_BACK_PIXMAP_NONE;
    xcb_change_window_attributes(c_, window_, XCB_CW_BACK_PIXMAP, &none);
  }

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

  void removeShape() { xcb_shape_mask(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, window_, 0, 0, XCB_NONE); }

  void flush() { xcb_flush(c_); }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (xfixesFirstEvent_ < 0 || eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != xfixesFirstEvent_ + XCB_XFIXES_SELECTION_NOTIFY) return false;
    const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
    if (notify->selection != compositorAtom_) return false;
    const bool running =
        notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER && notify->owner != XCB_NONE;
    if (running != compositorRunning_) {
      compositorRunning_ = running;
      compositorChanged_(running);
    }
    return true;
  }

 private:
  X11Window(xcb_connection_t* c, xcb_window_t window, std::function<void(bool)> compositorChanged)
      : c_(c), window_(window), compositorChanged_(std::move(compositorChanged)) {
    const std::string name = "_NET_WM_CM_S" + std::to_string(screenNumber());
    auto atom = reply(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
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
    compositorRunning_ = owner && owner->owner != XCB_NONE;
  }

  // The index of the window's root among the display's screens.
  int screenNumber() const {
    auto geometry = reply(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window_), nullptr));
    if (!geometry) return 0;
    int number = 0;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c_)); it.rem; xcb_screen_next(&it), ++number) {
      if (it.data->root == geometry->root) return number;
    }
    return 0;
  }

  xcb_connection_t* c_;
  xcb_window_t window_;
  std::function<void(bool)> compositorChanged_;
  xcb_atom_t compositorAtom_ = XCB_NONE;
  int xfixesFirstEvent_ = -1;
  bool compositorRunning_ = true;
};

}  // namespace

ScreenFrame mainScreenVisibleFrame() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return {};
  const QRect r = screen->availableGeometry();
  return {static_cast<double>(r.x()), static_cast<double>(r.y()), static_cast<double>(r.width()),
          static_cast<double>(r.height())};
}

// Each frame the scene steps, and what changed is repainted: only the old and the new
// place of a sprite whose pixels or position changed.
//
// Without a compositor a translucent window shows its transparent pixels black, so the
// window is then shaped to the opaque part of its sprites, and a frame is presented in
// an order that never lets a shown pixel be anything but the old or the new sprite:
//   1. paint the new frame, except where only the old one is opaque: those pixels are
//      on screen and keep the old sprite;
//   2. once that is flushed, set the new shape (it shrinks and grows at once) and flush
//      the grown part, which the server could not draw while it lay outside the shape;
//   3. repaint the kept pixels with the next frame, now that they are outside the shape.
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
    // The native window exists from here on, so it can be shaped before it is first shown.
    x11 = X11Window::attach(static_cast<xcb_window_t>(winId()),
                            [this](bool running) { setCompositorRunning(running); });
    if (x11) {
      x11->keepScreenUnderNewlyShownParts();
      shaping = !x11->compositorRunning();
    }
  }

  void frame(double time) {
    const auto& scene = view.scene();
    if (!scene) return;
    scene->step(time);
    std::vector<DrawnSprite> next = collect();
    QRegion dirty;
    for (std::size_t i = 0; i < std::max(next.size(), current.size()); ++i) {
      const bool same = i < next.size() && i < current.size() && next[i] == current[i];
      if (same) continue;
      const QRect before = i < current.size() ? current[i].rect : QRect();
      const QRect after = i < next.size() ? next[i].rect : QRect();
      // A step of a walk overlaps its last place: one rectangle around both is one copy
      // to the window instead of three bands.
      if (before.intersects(after)) {
        dirty += before.united(after);
      } else {
        dirty += before;
        dirty += after;
      }
    }
    dirty += scaled(stale, 1.0 / devicePixelRatioF());
    stale = QRegion();
    current = std::move(next);
    if (shaping) target = shapeOf(current);
    if (dirty.isEmpty()) return;
    update(dirty);
    // Until its first paint the window has nothing to show; a shape that grows then
    // uncovers the screen as it was, and the window's first paint follows its exposure.
    if (shaping && !testAttribute(Qt::WA_Mapped)) applyShape(target);
  }

  void orderFront() {
    current = collect();
    shown = current;
    if (shaping) {
      target = shapeOf(current);
      applyShape(target);  // before the window is mapped: no unshaped moment
    } else if (shaped) {
      removeShape();
    }
    show();
    raise();
    update();  // the whole window with the scene as it is now, at its first exposure
  }

  void setCompositorRunning(bool running) {
    if (running == !shaping) return;
    shaping = !running;
    if (shaping) {
      // The window is shown whole from now on: shape it at once to what it holds.
      shown = painted;
      target = shapeOf(current);
      applyShape(shapeOf(shown));
      if (x11) x11->flush();
      return;
    }
    // A compositor blends the whole window: repaint what was kept outside the shape
    // before the shape goes.
    target = QRegion();
    stale = QRegion();
    if (isVisible() && testAttribute(Qt::WA_Mapped)) {
      unshapeAfterPaint = true;
      update();
    } else {
      removeShape();
    }
  }

  void paintEvent(QPaintEvent* event) override {
    const double dpr = devicePixelRatioF();
    QPainter p(this);
    p.setWorldTransform(QTransform::fromScale(1.0 / dpr, 1.0 / dpr));
    const QRegion area = scaled(event->region(), dpr);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRect& r : area) p.fillRect(r, Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // Pixels the window shows now but the new frame leaves transparent stay the old
    // sprite's until the shape has shrunk.
    const QRegion keep = shaping ? applied - target : QRegion();
    paintSprites(p, current, area - keep, dpr);
    if (!keep.isEmpty()) {
      const QRegion kept = area & keep;
      paintSprites(p, shown, kept, dpr);
      stale += kept;
    }
    painted = current;
    paintedShape = target;
    if (!shaping && !unshapeAfterPaint) {
      shown = painted;  // nothing waits for the paint to reach the window
    } else if (!presentQueued) {
      presentQueued = true;
      // Runs after this paint has been flushed to the window.
      QMetaObject::invokeMethod(this, [this] { finishPresent(); }, Qt::QueuedConnection);
    }
  }

  void showEvent(QShowEvent*) override {
    if (ownClock) timer.start();
  }
  void hideEvent(QHideEvent*) override { timer.stop(); }

  QRegion shape() const { return shaped ? applied : QRegion(); }
  bool isShaped() const { return shaped; }

  sprite::View view;

 private:
  std::vector<DrawnSprite> collect() {
    std::vector<DrawnSprite> sprites;
    const auto& scene = view.scene();
    if (!scene) return sprites;
    const double dpr = devicePixelRatioF();
    for (const auto& node : scene->children()) {
      if (auto sprite = painter.prepare(*node, view.size().height, dpr)) sprites.push_back(std::move(*sprite));
    }
    std::stable_sort(sprites.begin(), sprites.end(),
                     [](const DrawnSprite& a, const DrawnSprite& b) { return a.zPosition < b.zPosition; });
    return sprites;
  }

  QRegion shapeOf(const std::vector<DrawnSprite>& sprites) const {
    QRegion region;
    for (const auto& sprite : sprites) region += sprite.shape(devicePixelRatioF());
    return region;
  }

  // Into a cleared area: the lowest sprite is copied rather than blended, which gives the
  // same pixels for less work.
  static void paintSprites(QPainter& p, const std::vector<DrawnSprite>& sprites, const QRegion& clip, double dpr) {
    if (clip.isEmpty()) return;
    p.setClipRegion(clip);
    bool first = true;
    for (const auto& sprite : sprites) {
      if (!clip.intersects(sprite.deviceRect(dpr))) continue;
      p.setCompositionMode(first ? QPainter::CompositionMode_Source : QPainter::CompositionMode_SourceOver);
      SpritePainter::paint(p, sprite, dpr);
      first = false;
    }
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }

  void finishPresent() {
    presentQueued = false;
    if (unshapeAfterPaint) {
      unshapeAfterPaint = false;
      if (!shaping) removeShape();
    }
    if (shaping) {
      const QRegion grown = paintedShape - applied;
      applyShape(paintedShape);
      // The server drops what is drawn outside a window's shape: send the grown part again.
      if (!grown.isEmpty() && backingStore() && windowHandle()) {
        backingStore()->flush(scaled(grown, 1.0 / devicePixelRatioF()), windowHandle());
      }
      if (x11) x11->flush();
    }
    shown = painted;
  }

  void applyShape(const QRegion& region) {
    applied = region;
    shaped = true;
    if (x11) x11->setShape(region);
  }

  void removeShape() {
    applied = QRegion();
    shaped = false;
    if (x11) {
      x11->removeShape();
      x11->flush();
    }
  }

  const bool ownClock;  // else only frame() steps the scene
  QTimer timer;
  SpritePainter painter;
  std::unique_ptr<X11Window> x11;
  bool shaping = false;        // no compositor: the window shows only its shape
  bool shaped = false;         // a bounding shape is set on the window
  QRegion applied;             // that shape, device pixels
  std::vector<DrawnSprite> current;  // the scene at its last step, in drawing order
  QRegion target;              // the shape of `current`
  std::vector<DrawnSprite> painted;  // what the last paint drew
  QRegion paintedShape;        // and its shape
  std::vector<DrawnSprite> shown;    // what the window shows: the last present
  QRegion stale;               // painted with `shown`, to be repainted once outside the shape
  bool presentQueued = false;
  bool unshapeAfterPaint = false;
};

OverlaySurface::OverlaySurface(ScreenFrame frame, FrameClock clock)
    : widget_(std::make_unique<Widget>(frame, clock)) {}
OverlaySurface::~OverlaySurface() = default;

sprite::View& OverlaySurface::view() { return widget_->view; }
void OverlaySurface::orderFront() { widget_->orderFront(); }
void OverlaySurface::orderOut() { widget_->hide(); }
bool OverlaySurface::isVisible() const { return widget_->isVisible(); }
void OverlaySurface::frame(double time) { widget_->frame(time); }
void OverlaySurface::setCompositorRunning(bool running) { widget_->setCompositorRunning(running); }
bool OverlaySurface::isShaped() const { return widget_->isShaped(); }
QRegion OverlaySurface::shape() const { return widget_->shape(); }
QWidget& OverlaySurface::widget() { return *widget_; }

}  // namespace tumbix
