#pragma once

#include <exception>

namespace tumbixsim {

// The platform's C calls never throw; when ours run out of memory they report
// failure the way the call would, with `failed`.
template <class F>
auto noThrow(F f, decltype(f()) failed) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception&) {
    return failed;
  }
}

}  // namespace tumbixsim
