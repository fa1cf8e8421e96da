#pragma once

#include <cstdlib>
#include <memory>

namespace tumbix {

// A reply from the X server, which xcb hands over to be freed by the caller.
template <typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
XcbReply<T> reply(T* raw) {
  return XcbReply<T>(raw, &std::free);
}

}  // namespace tumbix
