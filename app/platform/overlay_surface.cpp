#include "app/platform/overlay_surface.h"

#include <xcb/xcb.h>

#include <QBitmap>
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
#include <map>
#include <string>

#include "app/platform/sprite/node.h"
#include "app/platform/sprite/scene.h"
#include "app/platform/sprite/texture_image.h"

namespace tumbix {
namespace {

// Whether a compositing manager runs on this X screen: it owns _NET_WM_CM_S<n>.
// Other platforms compose windows themselves.
bool compositorRunning() {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return true;
  xcb_connection_t* c = x11->connection();
  const std::string name = "_NET_WM_CM_S0";
  auto atomReply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  if (!atomReply) return true;
  auto ownerReply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atomReply->atom), nullptr);
  std::free(atomReply);
  const bool owned = ownerReply && ownerReply->owner != XCB_NONE;
  std::free(ownerReply);
  return owned;
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ScreenFrame mainScreenVisibleFrame() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return {};
  const QRect r = screen->availableGeometry();
  return {static_cast<double>(r.x()), static_cast<double>(r.y()), static_cast<double>(r.width()),
          static_cast<double>(r.height())};
}

class OverlaySurface::Widget final : public QWidget {
 public:
  explicit Widget(ScreenFrame screenFrame)
      : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                             Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus |
                             // Reparenting window managers otherwise take the clicks.
                             Qt::X11BypassWindowManagerHint),
        view(sprite::Size{screenFrame.width, screenFrame.height}) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(QRect(static_cast<int>(screenFrame.x), static_cast<int>(screenFrame.y), static_cast<int>(screenFrame.width),
                      static_cast<int>(screenFrame.height)));
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double hz = screen && screen->refreshRate() > 1 ? screen->refreshRate() : 60.0;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(static_cast<int>(std::lround(1000.0 / hz)));
    QObject::connect(&timer, &QTimer::timeout, [this] { frame(steadySeconds()); });
    composited = compositorRunning();
  }

  void frame(double time) {
    const auto& scene = view.scene();
    if (!scene) return;
    scene->step(time);
    // A compositor may come or go while the pet lives; looking once a second is enough.
    if (time - lastCompositorCheck >= 1.0) {
      lastCompositorCheck = time;
      const bool now = compositorRunning();
      if (now != composited) {
        composited = now;
        if (composited) clearMask();
        drawn.clear();
      }
    }
    QRegion dirty;
    QRegion shape;
    std::map<const sprite::Node*, Drawn> seen;
    for (const auto& node : scene->children()) {
      const QRect rect = toWidget(node->frame());
      auto it = drawn.find(node.get());
      if (it == drawn.end() || it->second.revision != node->revision()) {
        if (it != drawn.end()) dirty += it->second.rect;
        dirty += rect;
      }
      seen[node.get()] = {node->revision(), rect};
      if (!composited) shape += shapeOf(*node, rect);
    }
    for (const auto& [node, old] : drawn) {
      if (!seen.count(node)) dirty += old.rect;
    }
    drawn = std::move(seen);
    if (!composited) setMask(shape.isEmpty() ? QRegion(0, 0, 1, 1) : shape);
    // Only the old and the new place of what changed: a full-screen repaint per frame
    // costs a core.
    if (!dirty.isEmpty()) update(dirty);
  }

  void paintEvent(QPaintEvent* event) override {
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(event->rect(), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const auto& scene = view.scene();
    if (!scene) return;
    std::vector<const sprite::Node*> nodes;
    for (const auto& n : scene->children()) nodes.push_back(n.get());
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const sprite::Node* a, const sprite::Node* b) { return a->zPosition() < b->zPosition(); });
    for (const sprite::Node* node : nodes) {
      if (!node->texture()) continue;
      const QRect rect = toWidget(node->frame());
      if (!event->region().intersects(rect)) continue;
      const QImage& image = node->texture()->image().image;
      p.save();
      p.translate(rect.center());
      p.scale(node->xScale() < 0 ? -1 : 1, node->yScale() < 0 ? -1 : 1);
      p.translate(-rect.center());
      p.drawImage(QRectF(rect), image);
      p.restore();
    }
  }

  void showEvent(QShowEvent*) override { timer.start(); }
  void hideEvent(QHideEvent*) override { timer.stop(); }

  sprite::View view;

 private:
  struct Drawn {
    std::uint64_t revision = 0;
    QRect rect;
  };

  // The scene is y-up from the bottom-left; the widget is y-down from the top-left.
  QRect toWidget(const sprite::Rect& r) const {
    const double top = view.size().height - r.maxY();
    return QRectF(r.minX(), top, r.size.width, r.size.height).toAlignedRect();
  }

  // The opaque part of a node's image, where it is drawn.
  QRegion shapeOf(const sprite::Node& node, const QRect& rect) {
    if (!node.texture() || rect.isEmpty()) return {};
    const QImage& image = node.texture()->image().image;
    const bool mirrored = node.xScale() < 0;
    const ShapeKey key{&image, rect.size().width(), rect.size().height(), mirrored};
    auto it = shapes.find(key);
    if (it == shapes.end()) {
      QImage scaled = image.scaled(rect.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      if (mirrored) scaled = scaled.mirrored(true, false);
      it = shapes.emplace(key, QRegion(QBitmap::fromImage(scaled.createAlphaMask()))).first;
    }
    return it->second.translated(rect.topLeft());
  }

  struct ShapeKey {
    const QImage* image;
    int width;
    int height;
    bool mirrored;
    auto operator<=>(const ShapeKey&) const = default;
  };

  QTimer timer;
  bool composited = true;
  double lastCompositorCheck = 0;
  std::map<const sprite::Node*, Drawn> drawn;
  std::map<ShapeKey, QRegion> shapes;
};

OverlaySurface::OverlaySurface(ScreenFrame frame) : widget_(std::make_unique<Widget>(frame)) {}
OverlaySurface::~OverlaySurface() = default;

sprite::View& OverlaySurface::view() { return widget_->view; }
void OverlaySurface::orderFront() {
  widget_->show();
  widget_->raise();
}
void OverlaySurface::orderOut() { widget_->hide(); }
bool OverlaySurface::isVisible() const { return widget_->isVisible(); }
void OverlaySurface::frame(double time) { widget_->frame(time); }
QWidget& OverlaySurface::widget() { return *widget_; }

}  // namespace tumbix
