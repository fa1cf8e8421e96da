// The overlay on a real X server without a compositor, at a fractional scale, where a
// logical pixel is one and a half device pixels: what the screen shows, pixel by pixel.
// Built twice: on a true-colour root, where the sprites have windows of their own, and
// (TUMBIX_DIRECT_COLOR_ROOT) on a DirectColor root, which those windows do not serve, and
// where the overlay shows the sprites itself, shaped to them.
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QRegion>
#include <QWidget>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/platform/overlay_surface.h"
#include "app/platform/sprite/node.h"
#include "app/platform/sprite/scene.h"
#include "app/platform/sprite_painter.h"
#include "app/platform/sprite_windows.h"
#include "app/platform/xcb_reply.h"
#include "app/platform/sprite_test_images.h"
#include "tests/support/x_server.h"

namespace tumbix {
namespace {

using testing_support::lopsidedImage;
using ::testing_support::PrivateXServer;
using testing_support::opaqueToTheEdge;
using testing_support::sceneOf;
using testing_support::TextureFiles;

constexpr double kWidth = 400;
constexpr double kHeight = 300;
constexpr QRgb kBackground = 0x4a7ab5;

#ifdef TUMBIX_DIRECT_COLOR_ROOT
const std::vector<std::string> kServerOptions = {"-cc", "5"};
// The same tests, under names of their own.
#define ScaledScreen ScaledDirectColorScreen
#else
const std::vector<std::string> kServerOptions;
#endif

// The server, and Qt pointed at it, before the one QApplication of the run is made.
struct XServerForQt {
  std::unique_ptr<PrivateXServer> server;
  std::string failure;
  XServerForQt() {
    try {
      server = std::make_unique<PrivateXServer>("640x480x24", kServerOptions);
    } catch (const std::exception& e) {
      failure = e.what();
      return;
    }
    ::setenv("DISPLAY", server->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_SCALE_FACTOR", "1.5", 1);
  }
};
XServerForQt xserver;

xcb_connection_t* connection() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

xcb_window_t root(xcb_connection_t* c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }

// The root window's pixels in `area`, as the server keeps them. Asked after everything
// sent before on the connection, so it sees what those requests made of the screen.
XcbReply<xcb_get_image_reply_t> grab(xcb_connection_t* c, xcb_window_t root, const QRect& area) {
  return reply(xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<std::int16_t>(area.x()),
                    static_cast<std::int16_t>(area.y()), static_cast<std::uint16_t>(area.width()),
                    static_cast<std::uint16_t>(area.height()), ~0U),
      nullptr));
}

// The screen's pixels in `area`, asked on Qt's own connection after what the surface asked.
QImage screen(const QRect& area) {
  xcb_connection_t* c = connection();
  const auto image = grab(c, root(c), area);
  if (!image) return {};
  return QImage(xcb_get_image_data(image.get()), area.width(), area.height(), area.width() * 4,
                QImage::Format_RGB32)
      .copy();
}

struct Step {
  std::string name;
  std::function<void(sprite::Node&, const std::vector<sprite::Texture>&)> change;
};

std::ostream& operator<<(std::ostream& out, const Step& step) { return out << step.name; }

class ScaledScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(xserver.failure, "");
    ASSERT_NE(connection(), nullptr) << "Qt is not on the X server";
    xcb_connection_t* c = connection();
    const std::uint32_t background = kBackground;
    xcb_change_window_attributes(c, root(c), XCB_CW_BACK_PIXEL, &background);
    xcb_clear_area(c, 0, root(c), 0, 0, 0, 0);
  }

  // Waits until the screen around the sprite's last and new places shows the background
  // and, where the sprite's frame is at least half opaque, exactly the frame's colour;
  // on a timeout, tells how many pixels differ and the first of them.
  ::testing::AssertionResult showsTheSprite(const sprite::Node& node, const QRect& last) {
    const auto sprite = painter.prepare(node, kHeight, 1.5);
    if (!sprite) return ::testing::AssertionFailure() << "no sprite";
    const QRect place = sprite->deviceRect(1.5);
    const QRect area = place.united(last).adjusted(-3, -3, 3, 3) & QRect(0, 0, 640, 480);
    int wrong = 0;
    QPoint first;
    QElapsedTimer clock;
    clock.start();
    do {
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      const QImage shown = screen(area);
      if (shown.isNull()) return ::testing::AssertionFailure() << "cannot grab the screen";
      wrong = 0;
      for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
          const QPoint inFrame = QPoint(x, y) - place.topLeft();
          const QRgb expected = sprite->frame->opaque.contains(inFrame) && place.contains(x, y)
                                    ? sprite->frame->image.pixel(inFrame)
                                    : kBackground;
          if (((shown.pixel(x - area.x(), y - area.y()) ^ expected) & 0xffffff) == 0) continue;
          if (wrong++ == 0) first = QPoint(x, y);
        }
      }
    } while (wrong > 0 && clock.elapsed() < 10000);
    if (wrong == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << wrong << " pixels differ, the first at " << first.x() << "," << first.y()
                                         << " with the sprite at " << place.x() << "," << place.y() << " "
                                         << place.width() << "x" << place.height();
  }

  TextureFiles files;
  SpritePainter painter;
};

// Every device pixel that the sprite's shape shows holds the frame's own pixel, the last
// column and row included, and nothing else on the screen changes: at odd and even
// device places, through frames, a turn and a frame of another size.
TEST_F(ScaledScreen, ShowsEveryOpaquePixelOfTheSpriteAndNothingElse) {
  ASSERT_EQ(xserver.failure, "");
  const std::vector<sprite::Texture> frames = {files.load(opaqueToTheEdge(100, 60)),
                                               files.load(lopsidedImage(160, 120, 0)),
                                               files.load(lopsidedImage(160, 120, 1))};
  auto node = std::make_shared<sprite::Node>(frames[0], sprite::Color::clear(), sprite::Size{67, 40});
  node->setPosition({200, 100});
  OverlaySurface surface({0, 0, kWidth, kHeight}, OverlaySurface::FrameClock::callerOnly);
  surface.view().presentScene(sceneOf({kWidth, kHeight}, node));
  ASSERT_EQ(surface.widget().devicePixelRatioF(), 1.5);
  surface.orderFront();
  QRect last = painter.prepare(*node, kHeight, 1.5)->deviceRect(1.5);
  ASSERT_TRUE(showsTheSprite(*node, last)) << "at first";

  const std::vector<Step> steps = {
      {"a step of about a point", [](sprite::Node& n, auto&) { n.setPosition({201.5, 101}); }},
      {"another", [](sprite::Node& n, auto&) { n.setPosition({202.4, 101}); }},
      {"and another", [](sprite::Node& n, auto&) { n.setPosition({203.5, 101.5}); }},
      {"a soft-edged frame", [](sprite::Node& n, auto& f) { n.setTexture(f[1]); n.setSize({80, 60}); }},
      {"its next frame and a step", [](sprite::Node& n, auto& f) { n.setTexture(f[2]); n.setPosition({205.5, 101}); }},
      {"the turn", [](sprite::Node& n, auto&) { n.setXScale(-1); n.setPosition({204.5, 101}); }},
      {"a jump", [](sprite::Node& n, auto&) { n.setPosition({120.5, 80.5}); }},
  };
  double time = 1;
  for (const Step& step : steps) {
    step.change(*node, frames);
    surface.frame(time += 1.0 / 60);
    EXPECT_TRUE(showsTheSprite(*node, last)) << "after " << step;
    last = painter.prepare(*node, kHeight, 1.5)->deviceRect(1.5);
  }
}

#ifdef TUMBIX_DIRECT_COLOR_ROOT
// What the test above stands on: the overlay shows the sprites itself there.
TEST_F(ScaledScreen, TheSpritesWindowsDoNotServeADirectColorRoot) {
  xcb_connection_t* c = connection();
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  bool directColor = false;
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths)) {
    for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem; xcb_visualtype_next(&v)) {
      directColor = directColor || (v.data->visual_id == screen->root_visual &&
                                    v.data->_class == XCB_VISUAL_CLASS_DIRECT_COLOR);
    }
  }
  EXPECT_TRUE(directColor);
  QWidget overlay;
  EXPECT_FALSE(SpriteWindows::create(c, static_cast<xcb_window_t>(overlay.winId()), *screen));
}
#else
// The screen's own pixel layout: where each colour channel sits in a pixel.
struct ScreenColours {
  std::uint32_t masks[3] = {};  // red, green, blue

  static ScreenColours of(const xcb_screen_t& screen) {
    ScreenColours colours;
    for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem; xcb_depth_next(&depths)) {
      for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == screen.root_visual) {
          colours.masks[0] = v.data->red_mask;
          colours.masks[1] = v.data->green_mask;
          colours.masks[2] = v.data->blue_mask;
        }
      }
    }
    return colours;
  }
  // An 8-bit channel cut to the bits the screen keeps of it, at its place.
  static std::uint32_t put(int value, std::uint32_t mask) {
    const int bits = std::popcount(mask);
    const int shift = std::countr_zero(mask);
    return (bits >= 8 ? static_cast<std::uint32_t>(value) << (bits - 8) : static_cast<std::uint32_t>(value) >> (8 - bits))
           << shift;
  }
  std::uint32_t pixel(QRgb rgb) const {
    return put(qRed(rgb), masks[0]) | put(qGreen(rgb), masks[1]) | put(qBlue(rgb), masks[2]);
  }
  // Whether two pixels are the same colour at 8 bits a channel: within the last bit of a
  // narrower channel, or within what a wider one adds below its top 8 bits.
  bool near(std::uint32_t a, std::uint32_t b) const {
    for (const std::uint32_t mask : masks) {
      const int bits = std::popcount(mask);
      const int shift = std::countr_zero(mask);
      const int slack = bits > 8 ? (1 << (bits - 8)) - 1 : 1;
      const int channelA = static_cast<int>((a & mask) >> shift);
      const int channelB = static_cast<int>((b & mask) >> shift);
      if (std::abs(channelA - channelB) > slack) return false;
    }
    return true;
  }
};

// Screens whose pixels are not the 8-bit red, green and blue of 32 bits a pixel, without
// a compositor, driven by the sprites' windows alone on a connection of their own: the
// frame's opaque part shows its colours in the screen's own pixels, at their place, and
// nothing else changes, through a new frame and a step. (Left without such windows, the
// overlay would cover the screen in black.)
class OtherScreenDepth : public ::testing::TestWithParam<int> {};

TEST_P(OtherScreenDepth, ShowsTheOpaquePixelsOfEachFrameInTheScreensOwnColours) {
  std::unique_ptr<PrivateXServer> server;
  ASSERT_NO_THROW(server = std::make_unique<PrivateXServer>("320x240x" + std::to_string(GetParam())));
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> owned(
      xcb_connect(server->display().c_str(), nullptr), &xcb_disconnect);
  xcb_connection_t* c = owned.get();
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  ASSERT_EQ(screen->root_depth, GetParam());
  const ScreenColours colours = ScreenColours::of(*screen);

  const std::uint32_t background = colours.pixel(kBackground);
  xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXEL, &background);
  xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
  // The overlay the windows stand above, shown with nothing in it, as the app shows it.
  const xcb_window_t overlay = xcb_generate_id(c);
  const std::uint32_t overrideRedirect = 1;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, overlay, screen->root, 0, 0, 320, 240, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
  xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, overlay, 0, 0, 0,
                       nullptr);
  xcb_map_window(c, overlay);

  auto windows = SpriteWindows::create(c, overlay, *screen);
  ASSERT_TRUE(windows) << "no sprite windows on this screen";
  TextureFiles files;
  const std::vector<sprite::Texture> frames = {files.load(lopsidedImage(160, 120, 0)),
                                               files.load(lopsidedImage(160, 120, 1))};
  auto node = std::make_shared<sprite::Node>(frames[0], sprite::Color::clear(), sprite::Size{81, 60});
  node->setPosition({100, 100});
  SpritePainter painter;

  // Every pixel of the screen: the frame's premultiplied colour where it is at least half
  // opaque, as a 32-bit screen shows it, and the background everywhere else.
  auto differing = [&](const DrawnSprite& sprite) {
    const auto image = grab(c, screen->root, QRect(0, 0, 320, 240));
    if (!image) return -1;
    const std::uint8_t* data = xcb_get_image_data(image.get());
    const int bytes = xcb_get_image_data_length(image.get()) / (320 * 240);
    const QRect place = sprite.deviceRect(1.0);
    int wrong = 0;
    for (int y = 0; y < 240; ++y) {
      for (int x = 0; x < 320; ++x) {
        std::uint32_t shown = 0;
        std::memcpy(&shown, data + (y * 320 + x) * bytes, static_cast<std::size_t>(bytes));
        const QPoint inFrame = QPoint(x, y) - place.topLeft();
        const bool opaque = place.contains(x, y) && sprite.frame->opaque.contains(inFrame);
        wrong += !colours.near(shown, opaque ? colours.pixel(sprite.frame->image.pixel(inFrame)) : background);
      }
    }
    return wrong;
  };

  auto sprite = painter.prepare(*node, 240, 1.0);
  ASSERT_TRUE(sprite);
  windows->present({*sprite}, 1.0);
  windows->show();
  windows->flush();
  EXPECT_EQ(differing(*sprite), 0) << "at first";

  node->setTexture(frames[1]);
  node->setPosition({102, 100});
  sprite = painter.prepare(*node, 240, 1.0);
  windows->present({*sprite}, 1.0);
  windows->flush();
  EXPECT_EQ(differing(*sprite), 0) << "after a new frame and a step";
}

// 16 bits (5 red, 6 green, 5 blue) and 30 bits (10 each, in 32-bit pixels).
INSTANTIATE_TEST_SUITE_P(SixteenAndThirtyBits, OtherScreenDepth, ::testing::Values(16, 30));
#endif

}  // namespace
}  // namespace tumbix
