#pragma once
// The screen that DISPLAY names, for the tools that grab it.
#include <xcb/xcb.h>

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
