#pragma once

#include <string>
#include <string_view>

namespace shm {

// Double-quoted text with backslash escapes: \" and \\, \a \b \f \n \r \t \v, \xHH for
// other control bytes and for bytes that are not valid UTF-8, \uHHHH or \UHHHHHHHH for
// code points that cannot be printed. Printable characters stand as they are.
std::string quote(std::string_view s);

// The system's text for an errno value, in lower case ("invalid argument").
std::string errnoText(int err);

}  // namespace shm
