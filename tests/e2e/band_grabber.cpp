// Grabs a horizontal band of the X screen as fast as the server answers, until SIGTERM or
// SIGINT, and counts the grabs that hold black pixels (all of red, green and blue at or
// below a threshold): what a translucent window shows where no compositor blends it.
//
//   band_grabber TOP HEIGHT [THRESHOLD] [FIRST_BLACK.ppm] [BLACK.log] [DESKTOP BOXES.log]
//
// Prints "ready" once the first grab is in, and at the end one line of counts:
//   grabs=N seconds=S rate=R black_grabs=B max_black_pixels=M first_black_at=T last_black_at=L
// (T and L in seconds since the start, -1 without any). With BLACK.log, every grab that holds
// black adds a line to it: when it was asked for and when it came (wall-clock seconds since
// the epoch; the screen was taken in between), the box around its black pixels in screen
// coordinates and their count: "ASKED CAME X Y W H PIXELS".
// With DESKTOP (the desktop's colour, as RRGGBB in hex) and BOXES.log, every grab adds a
// line of the same form to it for the pixels that differ from that colour by more than
// the threshold in a channel: what shows on the desktop there (W and H 0 where nothing does).
// Exits 0 without black, 1 with, 2 when it cannot grab. Two requests are kept in flight so
// the server never waits for us.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "root_screen.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

struct Band {
  xcb_connection_t* c;
  xcb_window_t root;
  std::int16_t top;
  std::uint16_t width;
  std::uint16_t height;

  xcb_get_image_cookie_t request() const {
    return xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, top, width, height, ~0U);
  }
};

// "ASKED CAME X Y W H PIXELS", in screen coordinates.
void writeBox(FILE* log, const PixelBox& box, double asked, double came, int bandTop) {
  if (box.empty()) {
    std::fprintf(log, "%.6f %.6f -1 -1 0 0 0\n", asked, came);
    return;
  }
  std::fprintf(log, "%.6f %.6f %d %d %d %d %ld\n", asked, came, box.left, bandTop + box.top, box.width(), box.height(),
               box.count);
}

void savePpm(const std::string& path, const std::uint8_t* bgrx, int width, int height) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fprintf(f, "P6\n%d %d\n255\n", width, height);
  for (int i = 0; i < width * height; ++i) {
    const std::uint8_t rgb[3] = {bgrx[i * 4 + 2], bgrx[i * 4 + 1], bgrx[i * 4]};
    std::fwrite(rgb, 1, 3, f);
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc == 7) {
    std::fprintf(stderr, "usage: band_grabber TOP HEIGHT [THRESHOLD] [FIRST_BLACK.ppm] [BLACK.log] [DESKTOP BOXES.log]\n");
    return 2;
  }
  const int top = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  const int threshold = argc > 3 ? std::atoi(argv[3]) : 8;
  const std::string firstBlackFile = argc > 4 ? argv[4] : "";
  FILE* blackLog = argc > 5 ? std::fopen(argv[5], "w") : nullptr;
  if (argc > 5 && !blackLog) {
    std::fprintf(stderr, "band_grabber: cannot write %s\n", argv[5]);
    return 2;
  }
  const long desktop = argc > 7 ? std::strtol(argv[6], nullptr, 16) : -1;
  FILE* boxLog = argc > 7 ? std::fopen(argv[7], "w") : nullptr;
  if (argc > 7 && !boxLog) {
    std::fprintf(stderr, "band_grabber: cannot write %s\n", argv[7]);
    return 2;
  }
  // The desktop's colour as the grabs hold it: blue, green, red.
  const int desktopBgr[3] = {static_cast<int>(desktop & 0xff), static_cast<int>((desktop >> 8) & 0xff),
                             static_cast<int>((desktop >> 16) & 0xff)};

  RootScreen root;
  if (!connectToRoot("band_grabber", root)) return 2;
  xcb_connection_t* c = root.c;
  const xcb_screen_t* screen = root.screen;
  if (screen->root_depth != 24 || root.bitsPerPixel != 32 ||
      xcb_get_setup(c)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    std::fprintf(stderr, "band_grabber: needs a 24-bit screen with 32-bit little-endian pixels\n");
    return 2;
  }
  const Band band{c, screen->root, static_cast<std::int16_t>(top), screen->width_in_pixels,
                  static_cast<std::uint16_t>(std::min<int>(height, screen->height_in_pixels - top))};

  std::signal(SIGTERM, requestStop);
  std::signal(SIGINT, requestStop);

  const auto start = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  long grabs = 0;
  long blackGrabs = 0;
  long maxBlack = 0;
  double firstBlackAt = -1;
  double lastBlackAt = -1;
  const auto wallClock = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  double asked[2] = {wallClock(), 0};
  xcb_get_image_cookie_t inFlight[2] = {band.request(), band.request()};
  asked[1] = wallClock();
  int next = 0;
  while (!stopRequested) {
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(c, inFlight[next], nullptr), &std::free);
    const double askedAt = asked[next];
    asked[next] = wallClock();
    inFlight[next] = band.request();
    next ^= 1;
    if (!image) {
      std::fprintf(stderr, "band_grabber: a grab failed\n");
      return 2;
    }
    const std::uint8_t* px = xcb_get_image_data(image.get());
    const int pixels = xcb_get_image_data_length(image.get()) / 4;
    const double cameAt = wallClock();
    // The boxes around the black pixels and around those unlike the desktop, in the band's
    // coordinates.
    PixelBox blackBox;
    PixelBox shownBox;
    for (int y = 0; y < pixels / band.width; ++y) {
      for (int x = 0; x < band.width; ++x) {
        const std::uint8_t* p = px + (y * band.width + x) * 4;
        if (p[0] <= threshold && p[1] <= threshold && p[2] <= threshold) blackBox.add(x, y);
        if (boxLog && (std::abs(p[0] - desktopBgr[0]) > threshold || std::abs(p[1] - desktopBgr[1]) > threshold ||
                       std::abs(p[2] - desktopBgr[2]) > threshold)) {
          shownBox.add(x, y);
        }
      }
    }
    const long black = blackBox.count;
    if (black > 0 && blackLog) writeBox(blackLog, blackBox, askedAt, cameAt, band.top);
    if (boxLog) writeBox(boxLog, shownBox, askedAt, cameAt, band.top);
    if (black > 0) {
      if (blackGrabs == 0) {
        firstBlackAt = seconds();
        if (!firstBlackFile.empty()) savePpm(firstBlackFile, px, band.width, band.height);
      }
      ++blackGrabs;
      lastBlackAt = seconds();
      maxBlack = std::max(maxBlack, black);
    }
    if (grabs++ == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
  const double elapsed = seconds();
  std::printf(
      "grabs=%ld seconds=%.2f rate=%.0f black_grabs=%ld max_black_pixels=%ld first_black_at=%.3f last_black_at=%.3f\n",
      grabs, elapsed, elapsed > 0 ? static_cast<double>(grabs) / elapsed : 0.0, blackGrabs, maxBlack, firstBlackAt,
      lastBlackAt);
  std::fflush(stdout);
  if (blackLog) std::fclose(blackLog);
  if (boxLog) std::fclose(boxLog);
  xcb_disconnect(c);
  return blackGrabs == 0 ? 0 : 1;
}
