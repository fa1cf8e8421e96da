#pragma once

#include <optional>
#include <string>

namespace tumbix {

// Qt's X11 platform aborts the process when it cannot reach the X server. Asked before
// Qt starts, with the program's arguments, so that the app can say so in one line
// instead: the diagnostic when the display that Qt would use cannot be opened, nothing
// when it can or when another platform is asked for, which judges for itself.
std::optional<std::string> unreachableDisplay(int argc, char** argv);

}  // namespace tumbix
