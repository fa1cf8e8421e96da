#pragma once
// The screen that DISPLAY names, and boxes around pixels of a grab, for the tools that
// grab it.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>

struct RootScreen {
  xcb_connection_t* c = nullptr;
  const xcb_screen_t* screen = nullptr;
  int bitsPerPixel = 0;  // a root pixel's in an image
};

// False, said on standard error under the tool's name, when the server cannot be reached.
inline bool connectToRoot(const char* tool, RootScreen& root) {
  int screenNumber = 0;
  root.c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(root.c)) {
    std::fprintf(stderr, "%s: cannot connect to the X server\n", tool);
    return false;
  }
  const xcb_setup_t* setup = xcb_get_setup(root.c);
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  root.screen = it.data;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    if (f.data->depth == root.screen->root_depth) root.bitsPerPixel = f.data->bits_per_pixel;
  }
  return true;
}

// The box around some of a grab's pixels, and how many they are.
struct PixelBox {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  long count = 0;
  bool empty() const { return right < left; }
  int width() const { return empty() ? 0 : right - left + 1; }
  int height() const { return empty() ? 0 : bottom - top + 1; }
  void add(int x, int y) {
    left = std::min(left, x);
    right = std::max(right, x);
    top = std::min(top, y);
    bottom = std::max(bottom, y);
    ++count;
  }
  void add(const PixelBox& b) {
    if (b.empty()) return;
    left = std::min(left, b.left);
    right = std::max(right, b.right);
    top = std::min(top, b.top);
    bottom = std::max(bottom, b.bottom);
    count += b.count;
  }
};
