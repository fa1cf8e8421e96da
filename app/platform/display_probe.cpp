#include "app/platform/display_probe.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <string_view>

namespace tumbix {
namespace {

// The value after a command-line option that Qt reads itself ("-name value" or "--name value").
const char* qtOption(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) arg.remove_prefix(1);
    if (arg.size() == name.size() + 1 && arg.front() == '-' && arg.substr(1) == name) return argv[i + 1];
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> unreachableDisplay(int argc, char** argv) {
  const char* platform = qtOption(argc, argv, "platform");
  if (!platform) platform = std::getenv("QT_QPA_PLATFORM");
  const std::string_view name = platform ? platform : "";
  if (!name.empty() && name != "xcb" && !name.starts_with("xcb:")) return std::nullopt;

  const char* display = qtOption(argc, argv, "display");
  if (!display) display = std::getenv("DISPLAY");
  if (!display || !*display) return "Tumbix: cannot open a graphical session: DISPLAY is not set";
  xcb_connection_t* connection = xcb_connect(display, nullptr);
  const bool failed = xcb_connection_has_error(connection) != 0;
  xcb_disconnect(connection);
  if (!failed) return std::nullopt;
  return "Tumbix: cannot open a graphical session on display \"" + std::string(display) + "\"";
}

}  // namespace tumbix
