#include "app/platform/sprite_windows.h"

#include <xcb/composite.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <QImage>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <tuple>

#include "app/platform/xcb_reply.h"

namespace tumbix {
namespace {

WindowStep setShape(const QRegion& shape) { return {WindowStep::Kind::SetShape, shape, {}, nullptr}; }
WindowStep place(const QRect& rect) { return {WindowStep::Kind::Place, {}, rect, nullptr}; }
WindowStep setFrame(const std::shared_ptr<const PreparedFrame>& frame) {
  return {WindowStep::Kind::SetFrame, {}, {}, frame};
}

// Near the far top left of the coordinates a window's place can take: a sprite's window
// there, and any shadow a compositor draws around it, are well off every screen.
constexpr std::int16_t kOffScreen = -32000;

bool sameRegion(const QRegion& a, const QRegion& b) { return a.xored(b).isEmpty(); }

// A visual with alpha: what a compositor blends.
xcb_visualid_t argbVisual(const xcb_screen_t& screen) {
  for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem; xcb_depth_next(&depths)) {
    if (depths.data->depth != 32) continue;
    for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xff0000 &&
          v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff) {
        return v.data->visual_id;
      }
    }
  }
  return XCB_NONE;
}

// How the screen's own pixels are laid out, as the image format that matches them: the
// prepared frames' premultiplied ARGB32 as it is where 32 bits hold 8-bit red, green and
// blue (the alpha byte is ignored), or 30-bit or 16-bit colour; none for anything else.
std::optional<QImage::Format> rootFormat(const xcb_screen_t& screen, int bitsPerPixel) {
  for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem; xcb_depth_next(&depths)) {
    for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != screen.root_visual) continue;
      if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR) return std::nullopt;
      const auto masks = std::tuple(v.data->red_mask, v.data->green_mask, v.data->blue_mask);
      if (bitsPerPixel == 32 && masks == std::tuple(0xff0000U, 0xff00U, 0xffU)) {
        return QImage::Format_ARGB32_Premultiplied;
      }
      if (bitsPerPixel == 32 && masks == std::tuple(0x3ff00000U, 0xffc00U, 0x3ffU)) return QImage::Format_RGB30;
      if (bitsPerPixel == 32 && masks == std::tuple(0x3ffU, 0xffc00U, 0x3ff00000U)) return QImage::Format_BGR30;
      if (bitsPerPixel == 16 && masks == std::tuple(0xf800U, 0x7e0U, 0x1fU)) return QImage::Format_RGB16;
      if (bitsPerPixel == 16 && masks == std::tuple(0x7c00U, 0x3e0U, 0x1fU)) return QImage::Format_RGB555;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Bits a pixel of that depth takes in an image sent to the server; 0 for a depth whose
// rows are not padded to 32 bits as a QImage's are.
int bitsPerPixel(xcb_connection_t* c, std::uint8_t depth) {
  for (auto f = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); f.rem; xcb_format_next(&f)) {
    if (f.data->depth == depth) return f.data->scanline_pad == 32 ? f.data->bits_per_pixel : 0;
  }
  return 0;
}

}  // namespace

std::vector<WindowStep> stepsInto(const SpriteLook& to, bool blended) {
  std::vector<WindowStep> steps = {setFrame(to.frame), place(to.place)};
  if (!blended) steps.push_back(setShape(to.frame->opaque));
  return steps;
}

std::vector<WindowStep> stepsBetween(const SpriteLook& from, const SpriteLook& to, bool blended) {
  std::vector<WindowStep> steps;
  const bool moves = from.place != to.place;
  const bool newFrame = from.frame != to.frame;
  if (blended || !newFrame) {
    // The pixels move with the window, and its shape with them.
    if (moves) steps.push_back(place(to.place));
    if (newFrame) steps.push_back(setFrame(to.frame));
    return steps;
  }
  // Narrowed to what both frames hold opaque, the shape shows only opaque pixels of the
  // old frame, wherever the window goes, and then of the new one.
  const QRegion both = from.frame->opaque & to.frame->opaque;
  if (!sameRegion(both, from.frame->opaque)) steps.push_back(setShape(both));
  if (moves) steps.push_back(place(to.place));
  steps.push_back(setFrame(to.frame));
  if (!sameRegion(both, to.frame->opaque)) steps.push_back(setShape(to.frame->opaque));
  return steps;
}

std::unique_ptr<SpriteWindows> SpriteWindows::create(xcb_connection_t* c, std::uint32_t overlayWindow,
                                                     const xcb_screen_t& screen) {
  const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c, &xcb_shape_id);
  if (!shape || !shape->present) return nullptr;
  // Unblended windows take the screen's own pixels: the frames' premultiplied colour,
  // which is what shows where they are at least half opaque.
  const auto format = rootFormat(screen, bitsPerPixel(c, screen.root_depth));
  if (!format) return nullptr;
  Kind plain;
  plain.visual = screen.root_visual;
  plain.depth = screen.root_depth;
  plain.format = *format;
  Kind alpha;
  if (bitsPerPixel(c, 32) == 32) alpha.visual = argbVisual(screen);
  if (alpha.visual != XCB_NONE) {
    alpha.depth = 32;
    alpha.colormap = xcb_generate_id(c);
    xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, alpha.colormap, screen.root, alpha.visual);
  }
  auto windows = std::unique_ptr<SpriteWindows>(
      new SpriteWindows(c, overlayWindow, screen.root, std::move(plain), std::move(alpha)));
  // What the overlay tells window managers and compositors of its kind, and whether a
  // compositor is to draw it a shadow, holds for the sprites' windows too.
  static constexpr std::string_view kTold[] = {"_NET_WM_WINDOW_TYPE", "_COMPTON_SHADOW"};
  xcb_intern_atom_cookie_t names[std::size(kTold)];
  for (std::size_t i = 0; i < std::size(kTold); ++i) {
    names[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(kTold[i].size()), kTold[i].data());
  }
  for (const xcb_intern_atom_cookie_t name : names) {
    auto atom = reply(xcb_intern_atom_reply(c, name, nullptr));
    if (!atom) continue;
    auto told = reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, overlayWindow, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 32), nullptr));
    if (!told || told->format != 32 || told->value_len == 0) continue;
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(told.get()));
    windows->told_.push_back({atom->atom, told->type, {values, values + told->value_len}});
  }
  return windows;
}

SpriteWindows::SpriteWindows(xcb_connection_t* c, std::uint32_t overlayWindow, std::uint32_t root, Kind plain,
                             Kind alpha)
    : c_(c), overlay_(overlayWindow), root_(root), plain_(std::move(plain)), alpha_(std::move(alpha)) {}

SpriteWindows::~SpriteWindows() {
  for (const Window& window : windows_) {
    if (window.id != XCB_NONE) xcb_destroy_window(c_, window.id);
  }
  destroyRetired();
  if (probe_ != XCB_NONE) xcb_destroy_window(c_, probe_);
  for (const Kind* k : {&plain_, &alpha_}) {
    for (const auto& [frame, pixmap] : k->pixmaps) xcb_free_pixmap(c_, pixmap.id);
    if (k->gc) xcb_free_gc(c_, k->gc);
    if (k->colormap) xcb_free_colormap(c_, k->colormap);
  }
  xcb_flush(c_);
}

void SpriteWindows::present(const std::vector<DrawnSprite>& sprites, double devicePixelRatio) {
  bool added = false;
  for (std::size_t i = 0; i < sprites.size(); ++i) {
    const SpriteLook look{sprites[i].deviceRect(devicePixelRatio), sprites[i].frame};
    if (i == windows_.size()) {
      windows_.push_back({XCB_NONE, look});
      if (shown_) {
        windows_.back().id = createWindow(look);
        xcb_map_window(c_, windows_.back().id);
        added = true;
      }
      continue;
    }
    Window& window = windows_[i];
    if (window.shown == look) continue;
    if (window.id != XCB_NONE) apply(window.id, stepsBetween(window.shown, look, blended_));
    window.shown = look;
  }
  while (windows_.size() > sprites.size()) {
    if (windows_.back().id != XCB_NONE) xcb_destroy_window(c_, windows_.back().id);
    windows_.pop_back();
  }
  // Stacked once mapped, as a restack is a ConfigureWindow too.
  if (added) raise();
}

void SpriteWindows::setBlended(bool blended) {
  blended = blended && alpha_.visual != XCB_NONE;
  if (blended == blended_) return;
  blended_ = blended;
  for (Window& window : windows_) {
    if (window.id == XCB_NONE) continue;
    const std::uint32_t replacement = createWindow(window.shown);
    xcb_map_window(c_, replacement);
    stack(replacement, window.id);
    if (blended) {
      retire(window.id);
    } else {
      xcb_destroy_window(c_, window.id);
    }
    window.id = replacement;
  }
  // Without a compositor nothing fades: the retired windows can go.
  if (!blended) destroyRetired();
}

// A compositor that fades windows out fades an unmapped or destroyed one in place, at
// the look it last drew, while the sprite walks on in its new window: a second sprite.
// Moved off the screen, still mapped, it goes at the compositor's next frame without a
// fade; it is destroyed once no compositor draws it. Its size stays: resized as well, it
// showed black at its old place for a moment under picom.
void SpriteWindows::retire(std::uint32_t window) {
  const std::uint32_t values[] = {static_cast<std::uint32_t>(kOffScreen), static_cast<std::uint32_t>(kOffScreen)};
  xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  retired_.push_back(window);
}

void SpriteWindows::destroyRetired() {
  for (const std::uint32_t window : retired_) xcb_destroy_window(c_, window);
  retired_.clear();
}

// The windows are made as they are shown and destroyed as they are hidden: each takes
// its place and frame before it is first mapped, and is moved only after.
void SpriteWindows::show() {
  auto corner = reply(xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, overlay_, root_, 0, 0), nullptr));
  const QPoint origin = corner ? QPoint(corner->dst_x, corner->dst_y) : QPoint();
  const bool moved = origin != origin_;
  origin_ = origin;
  for (Window& window : windows_) {
    if (window.id == XCB_NONE) {
      window.id = createWindow(window.shown);
      xcb_map_window(c_, window.id);
    } else if (moved) {
      apply(window.id, {place(window.shown.place)});
    }
  }
  raise();
  shown_ = true;
}

void SpriteWindows::hide() {
  for (Window& window : windows_) {
    if (window.id != XCB_NONE) xcb_destroy_window(c_, window.id);
    window.id = XCB_NONE;
  }
  destroyRetired();
  shown_ = false;
}

// Only a redirected window has storage of its own to name; any other gets BadMatch.
// (A window of the screen's own depth is redirected by nothing but a compositor.) Asked
// of a window of its own, off the screen: a sprite's unblended window, shown to ask, gets
// a shadow from a compositor that draws them until it is replaced.
bool SpriteWindows::isRedirected() {
  const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c_, &xcb_composite_id);
  if (!composite || !composite->present) return false;
  if (probe_ == XCB_NONE) {
    probe_ = xcb_generate_id(c_);
    const std::uint32_t overrideRedirect = 1;
    xcb_create_window(c_, plain_.depth, probe_, root_, kOffScreen, kOffScreen, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      plain_.visual, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
    xcb_map_window(c_, probe_);
  }
  const xcb_pixmap_t pixmap = xcb_generate_id(c_);
  auto error = reply(xcb_request_check(c_, xcb_composite_name_window_pixmap_checked(c_, probe_, pixmap)));
  if (error) return false;
  xcb_free_pixmap(c_, pixmap);
  return true;
}

void SpriteWindows::flush() { xcb_flush(c_); }

std::uint32_t SpriteWindows::createWindow(const SpriteLook& look) {
  // Its place and frame come with the window's creation, not with a ConfigureWindow
  // before its first map: a compositor may take a window configured then for one of
  // another kind (xcompmgr -c then draws it a shadow that stays where it was).
  QRect place;
  std::uint32_t background = XCB_BACK_PIXMAP_NONE;
  std::vector<WindowStep> shape;
  for (const WindowStep& step : stepsInto(look, blended_)) {
    if (step.kind == WindowStep::Kind::Place) {
      place = step.place.translated(origin_);
    } else if (step.kind == WindowStep::Kind::SetFrame) {
      background = pixmapFor(step.frame);
    } else {
      shape.push_back(step);
    }
  }
  const Kind& k = kind();
  const std::uint32_t id = xcb_generate_id(c_);
  // Outside the window manager's care: never framed, moved, focused or listed, on every
  // desktop. The values follow the order of the mask's bits.
  const std::uint32_t mask = XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                             (k.colormap ? std::uint32_t{XCB_CW_COLORMAP} : 0U);
  const std::uint32_t values[] = {background, 0, 1, k.colormap};
  xcb_create_window(c_, k.depth, id, root_, static_cast<std::int16_t>(place.x()), static_cast<std::int16_t>(place.y()),
                    static_cast<std::uint16_t>(std::max(1, place.width())),
                    static_cast<std::uint16_t>(std::max(1, place.height())), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, k.visual,
                    mask, values);
  // An empty input shape: every click goes to what lies below.
  xcb_shape_rectangles(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, id, 0, 0, 0, nullptr);
  apply(id, shape);
  static constexpr char kClass[] = "tumbix\0Tumbix";
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass, kClass);
  for (const Property& property : told_) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, property.name, property.type, 32,
                        static_cast<std::uint32_t>(property.values.size()), property.values.data());
  }
  return id;
}

void SpriteWindows::apply(std::uint32_t window, const std::vector<WindowStep>& steps) {
  for (const WindowStep& step : steps) {
    switch (step.kind) {
      case WindowStep::Kind::SetShape: {
        std::vector<xcb_rectangle_t> rects;
        rects.reserve(static_cast<std::size_t>(step.shape.rectCount()));
        for (const QRect& r : step.shape) {
          rects.push_back({static_cast<std::int16_t>(r.x()), static_cast<std::int16_t>(r.y()),
                           static_cast<std::uint16_t>(r.width()), static_cast<std::uint16_t>(r.height())});
        }
        xcb_shape_rectangles(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_YX_BANDED, window, 0, 0,
                             static_cast<std::uint32_t>(rects.size()), rects.data());
        break;
      }
      case WindowStep::Kind::Place: {
        const QRect r = step.place.translated(origin_);
        const std::uint32_t values[] = {static_cast<std::uint32_t>(r.x()), static_cast<std::uint32_t>(r.y()),
                                        static_cast<std::uint32_t>(std::max(1, r.width())),
                                        static_cast<std::uint32_t>(std::max(1, r.height()))};
        xcb_configure_window(c_, window,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values);
        break;
      }
      case WindowStep::Kind::SetFrame: {
        // The server paints the window from its background: at once here, and by itself
        // wherever the window is uncovered later.
        const std::uint32_t pixmap = pixmapFor(step.frame);
        xcb_change_window_attributes(c_, window, XCB_CW_BACK_PIXMAP, &pixmap);
        xcb_clear_area(c_, 0, window, 0, 0, 0, 0);
        break;
      }
    }
  }
}

std::uint32_t SpriteWindows::pixmapFor(const std::shared_ptr<const PreparedFrame>& frame) {
  Kind& k = kind();
  const auto found = k.pixmaps.find(frame.get());
  if (found != k.pixmaps.end()) return found->second.id;
  // Premultiplied ARGB32 as prepared, or its premultiplied colour in the screen's own
  // pixels, as a 24-bit screen shows it (Qt's own conversion would undo the
  // premultiplication).
  QImage image = frame->image;
  if (k.format != image.format()) {
    image.reinterpretAsFormat(QImage::Format_RGB32);
    image = image.convertToFormat(k.format);
  }
  const int width = image.width();
  const int height = image.height();
  const xcb_pixmap_t id = xcb_generate_id(c_);
  xcb_create_pixmap(c_, k.depth, id, root_, static_cast<std::uint16_t>(std::max(1, width)),
                    static_cast<std::uint16_t>(std::max(1, height)));
  if (!k.gc) {
    k.gc = xcb_generate_id(c_);
    xcb_create_gc(c_, k.gc, id, 0, nullptr);
  }
  // Only the byte order of each pixel may need turning.
  const bool swap = xcb_get_setup(c_)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST;
  const std::size_t pixelBytes = static_cast<std::size_t>(image.depth() / 8);
  // Rows as the server takes them: padded to 32 bits, as a QImage's are.
  const std::size_t rowBytes = static_cast<std::size_t>(image.bytesPerLine());
  const std::size_t maxBytes = static_cast<std::size_t>(xcb_get_maximum_request_length(c_)) * 4 - 64;
  const int rowsPerRequest = static_cast<int>(std::max<std::size_t>(1, maxBytes / std::max<std::size_t>(1, rowBytes)));
  std::vector<std::uint8_t> rows;
  for (int y = 0; y < height; y += rowsPerRequest) {
    const int count = std::min(rowsPerRequest, height - y);
    rows.resize(rowBytes * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      std::memcpy(rows.data() + rowBytes * static_cast<std::size_t>(i), image.constScanLine(y + i), rowBytes);
    }
    if (swap) {
      for (std::size_t i = 0; i + pixelBytes <= rows.size(); i += pixelBytes) {
        std::reverse(rows.begin() + static_cast<std::ptrdiff_t>(i),
                     rows.begin() + static_cast<std::ptrdiff_t>(i + pixelBytes));
      }
    }
    xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, id, k.gc, static_cast<std::uint16_t>(width),
                  static_cast<std::uint16_t>(count), 0, static_cast<std::int16_t>(y), 0, k.depth,
                  static_cast<std::uint32_t>(rows.size()), rows.data());
  }
  k.pixmaps.emplace(frame.get(), Kind::Pixmap{frame, id});
  return id;
}

void SpriteWindows::stack(std::uint32_t window, std::uint32_t above) {
  const std::uint32_t values[] = {above, XCB_STACK_MODE_ABOVE};
  xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
}

// Each window just above the one drawn before it, the first just above the overlay.
void SpriteWindows::raise() {
  std::uint32_t below = overlay_;
  for (const Window& window : windows_) {
    stack(window.id, below);
    below = window.id;
  }
}

}  // namespace tumbix
