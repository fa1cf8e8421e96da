#pragma once

namespace tumbixsim {

// What an accelerometer measures, in g along its three axes.
struct Acceleration {
  double x = 0, y = 0, z = 0;
};

}  // namespace tumbixsim
