#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "sensor-sim/control_socket.h"
#include "sensor-sim/signal_model.h"

namespace tumbixsim {

// The machine the sensors sit in: how it moves, and the control channel through
// which someone can slap it. There is one, made when an accelerometer is first
// scheduled; its time starts then.
//
// Read from the environment at that moment: TUMBIX_SIM_TRACE (a recorded motion
// to replay instead of the generated one) and the control socket's place.
class Laptop {
 public:
  static Laptop& instance();

  Acceleration AccelerationAt(std::int64_t monotonicNanos);
  // An impact that starts now.
  void Slap(double peakG);

 private:
  Laptop();

  std::mutex mu_;
  SignalModel model_;
  std::int64_t origin_;  // after the model, so that reading a trace does not eat into its start
  std::unique_ptr<ControlSocket> control_;
};

}  // namespace tumbixsim
