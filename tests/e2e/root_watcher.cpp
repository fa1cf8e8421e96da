// Grabs the whole X screen as fast as the server answers, until SIGTERM or SIGINT, and
// compares every grab with the first, pixel for pixel as the server keeps them (any depth,
// any visual): where the screen changed, and how far the changes reach in one grab.
//
//   root_watcher
//
// Prints "ready" once the first grab (the screen as it was) is in, and at the end:
//   grabs=N changed_grabs=C zero_grabs=Z widest=W tallest=H largest=X,Y,WxH union=X,Y,WxH
// Z: the grabs in which a changed pixel is all zero bits, what a translucent window shows
// of its clear pixels where nothing blends it (black at 16 bits and more); W and H: the
// largest width and height of the box around one grab's changed pixels; largest: the box
// of the grab whose box is largest; union: the box around every change.
// Exits 0, or 2 when it cannot grab.
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "root_screen.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

}  // namespace

int main() {
  RootScreen root;
  if (!connectToRoot("root_watcher", root)) return 2;
  xcb_connection_t* c = root.c;
  const xcb_screen_t* screen = root.screen;
  const int bitsPerPixel = root.bitsPerPixel;
  if (bitsPerPixel % 8 != 0 || bitsPerPixel == 0) {
    std::fprintf(stderr, "root_watcher: pixels of %d bits\n", bitsPerPixel);
    return 2;
  }
  const int width = screen->width_in_pixels;
  const int height = screen->height_in_pixels;
  const std::size_t pixelBytes = static_cast<std::size_t>(bitsPerPixel / 8);
  auto request = [&] {
    return xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, static_cast<std::uint16_t>(width),
                         static_cast<std::uint16_t>(height), ~0U);
  };

  std::signal(SIGTERM, requestStop);
  std::signal(SIGINT, requestStop);

  std::vector<std::uint8_t> first;
  std::size_t rowBytes = 0;
  long grabs = 0;
  long changedGrabs = 0;
  long zeroGrabs = 0;
  const std::vector<std::uint8_t> zero(pixelBytes, 0);
  int widest = 0;
  int tallest = 0;
  PixelBox largest;
  PixelBox all;
  // Two requests in flight, so the server never waits for us.
  xcb_get_image_cookie_t inFlight[2] = {request(), request()};
  int next = 0;
  while (!stopRequested) {
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(c, inFlight[next], nullptr), &std::free);
    inFlight[next] = request();
    next ^= 1;
    if (!image) {
      std::fprintf(stderr, "root_watcher: a grab failed\n");
      return 2;
    }
    const std::uint8_t* data = xcb_get_image_data(image.get());
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));
    if (grabs++ == 0) {
      first.assign(data, data + length);
      rowBytes = length / static_cast<std::size_t>(height);
      std::printf("ready\n");
      std::fflush(stdout);
      continue;
    }
    if (length != first.size()) {
      std::fprintf(stderr, "root_watcher: a grab of another size\n");
      return 2;
    }
    PixelBox box;
    bool zeroSeen = false;
    for (int y = 0; y < height; ++y) {
      const std::size_t row = rowBytes * static_cast<std::size_t>(y);
      if (std::memcmp(data + row, first.data() + row, pixelBytes * static_cast<std::size_t>(width)) == 0) continue;
      for (int x = 0; x < width; ++x) {
        const std::size_t at = row + pixelBytes * static_cast<std::size_t>(x);
        if (std::memcmp(data + at, first.data() + at, pixelBytes) == 0) continue;
        box.add(x, y);
        zeroSeen = zeroSeen || std::memcmp(data + at, zero.data(), pixelBytes) == 0;
      }
    }
    if (box.empty()) continue;
    ++changedGrabs;
    zeroGrabs += zeroSeen;
    widest = std::max(widest, box.width());
    tallest = std::max(tallest, box.height());
    if (box.width() * box.height() > largest.width() * largest.height()) largest = box;
    all.add(box);
  }
  std::printf("grabs=%ld changed_grabs=%ld zero_grabs=%ld widest=%d tallest=%d largest=%d,%d,%dx%d union=%d,%d,%dx%d\n", grabs,
              changedGrabs, zeroGrabs, widest, tallest, largest.empty() ? -1 : largest.left, largest.empty() ? -1 : largest.top,
              largest.width(), largest.height(), all.empty() ? -1 : all.left, all.empty() ? -1 : all.top,
              all.width(), all.height());
  xcb_disconnect(c);
  return 0;
}
