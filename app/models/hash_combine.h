#pragma once

#include <cstddef>
#include <functional>

namespace tumbix {

// Folds one more value into a running hash. The mixing makes the result depend on
// the order of the values, so swapped fields hash differently.
template <class T>
void hashCombine(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + static_cast<std::size_t>(0x9e3779b97f4a7c15ULL) + (seed << 6) +
          (seed >> 2);
}

}  // namespace tumbix
