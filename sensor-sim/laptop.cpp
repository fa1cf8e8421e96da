/*
 * Builds the one machine model that sensor reads sample and that impacts disturb. The constructor
 * fixes the noise seed, loads an optional trace, takes the time origin, and then tries to open the
 * control socket, whose messages call Slap. AccelerationAt and Slap both turn monotonic
 * nanoseconds into seconds since that origin and touch the model only under mu_. A missing or
 * unopenable control path is reported on stderr, and the machine keeps running without impacts.
 */
#include "sensor-sim/laptop.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "sensor-sim/core_foundation.h"

namespace tumbixsim {

namespace {

// The same every run, so that a run can be repeated.
constexpr std::uint64_t kNoiseSeed = 0x7A3B1C5D2E4F6011ull;

void say(const std::string& text) {
  const std::string line = "tumbix-sim: " + text + "\n";
  // The result of the write is discarded, so a short or failed write just loses the message.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

std::optional<Trace> traceFromEnvironment() {
  const char* path = std::getenv("TUMBIX_SIM_TRACE");
  // An unset and an empty variable both mean the generated signal.
  if (!path || !*path) return std::nullopt;
  auto trace = Trace::Load(path);
  if (!trace) {
    say("TUMBIX_SIM_TRACE " + trace.error().message + "; using the generated signal");
    return std::nullopt;
  }
  return std::move(*trace);
}

}  // namespace

Laptop& Laptop::instance() {
  // Never destroyed: at exit the run loop and the control thread may still be using it.
  static Laptop* laptop = new Laptop;
  return *laptop;
}

Laptop::Laptop() : model_(kNoiseSeed, traceFromEnvironment()), origin_(tumbixsim_MonotonicNanos()) {
  const ControlEnv env = ControlEnv::FromProcess();
  auto path = ResolveControlPath(env);
  if (!path) {
    say("control socket: " + path.error().message + "; impacts cannot be sent");
    return;
  }
  auto control = ControlSocket::Open(*path, env.uid, [this](double g) { Slap(g); });
  if (!control) {
    say("control socket: " + control.error().message + "; impacts cannot be sent");
    return;
  }
  control_ = std::move(*control);
}

Acceleration Laptop::AccelerationAt(std::int64_t monotonicNanos) {
  std::lock_guard lock(mu_);
  // For example, a reading 1'500'000'000 ns after origin_ asks the model for its state at 1.5 s.
  return model_.At(static_cast<double>(monotonicNanos - origin_) * 1e-9);
}

void Laptop::Slap(double peakG) {
  const std::int64_t now = tumbixsim_MonotonicNanos();
  std::lock_guard lock(mu_);
  model_.AddImpact(static_cast<double>(now - origin_) * 1e-9, peakG);
}

}  // namespace tumbixsim
