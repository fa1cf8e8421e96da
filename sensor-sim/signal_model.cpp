/*
 * Produces simulated accelerometer readings. Each reading is either noise plus gravity, drawn
 * deterministically from a seed, a nanosecond tick and an axis, or a row of a recorded trace.
 * Decaying sinusoidal impacts are added on top along one fixed direction. ImpactShape supplies the
 * normalized ring, At sums everything for one instant, and AddImpact keeps the impact list sorted
 * and bounded.
 */
#include "sensor-sim/signal_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tumbixsim {

namespace {

// Each call on the previous output gives the next 64-bit pseudo-random word.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// 53 random bits as a double in [0, 1).
double unit(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1p-53; }

// Angular frequency: 2π·45 ≈ 282.7 rad/s.
constexpr double kOmega = 2 * std::numbers::pi * SignalModel::kImpactHz;

// exp(-s/tau) sin(w s) first peaks where tan(w s) = w tau.
double impactNorm() {
  // With ω·tau = 282.7·0.03 ≈ 8.48, s = atan(8.48)/ω ≈ 5.14 ms. There exp(−s/tau)·sin(ωs) ≈
  // 0.843·0.993 ≈ 0.837, so norm ≈ 1.195.
  const double s = std::atan(kOmega * SignalModel::kImpactDecayS) / kOmega;
  return 1 / (std::exp(-s / SignalModel::kImpactDecayS) * std::sin(kOmega * s));
}

}  // namespace

double Gaussian(std::uint64_t seed, std::int64_t tick, std::uint32_t stream) {
  std::uint64_t state =
      splitmix64(seed ^ splitmix64(static_cast<std::uint64_t>(tick) ^ (static_cast<std::uint64_t>(stream) << 56)));
  for (;;) {
    state = splitmix64(state);
    const double u1 = 1 - unit(state);  // (0, 1]: the logarithm stays finite
    state = splitmix64(state);
    const double u2 = unit(state);
    // Box–Muller transform.
    const double g = std::sqrt(-2 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2);
    // A redraw continues from the current state, so the result stays a pure function of the
    // inputs.
    if (std::fabs(g) <= kNoiseCut) return g;
  }
}

double SignalModel::ImpactShape(double s) {
  static const double norm = impactNorm();
  // Negative, NaN and s ≥ 1 all give 0, so an impact has no effect before its start or after one
  // second.
  if (!(s >= 0 && s < kImpactLengthS)) return 0;
  return norm * std::exp(-s / kImpactDecayS) * std::sin(kOmega * s);
}

Acceleration SignalModel::ImpactDirection() {
  // A tap on the palm rest moves the body mostly up and down, with some rocking.
  static const Acceleration d = [] {
    const double x = 0.25, y = -0.15, z = 1;
    // n = √1.085 ≈ 1.042, so d ≈ (0.240, −0.144, 0.960).
    const double n = std::sqrt(x * x + y * y + z * z);
    return Acceleration{x / n, y / n, z / n};
  }();
  return d;
}

Acceleration SignalModel::At(double t) const {
  Acceleration a;
  if (trace_) {
    a = trace_->At(t);
  } else if (std::isfinite(t)) {
    // A tick is a count of nanoseconds: t = 0.001 gives tick 1000000.
    const auto tick = static_cast<std::int64_t>(std::llround(t * 1e9));
    a.x = kNoiseSigmaG * Gaussian(seed_, tick, 0);
    a.y = kNoiseSigmaG * Gaussian(seed_, tick, 1);
    a.z = -1 + kNoiseSigmaG * Gaussian(seed_, tick, 2);
  }
  const Acceleration d = ImpactDirection();
  for (const Impact& i : impacts_) {
    const double w = i.peak * ImpactShape(t - i.t0);
    a.x += d.x * w;
    a.y += d.y * w;
    a.z += d.z * w;
  }
  return a;
}

void SignalModel::AddImpact(double t0, double peakG) {
  if (!std::isfinite(t0) || !std::isfinite(peakG)) return;
  // upper_bound places the new impact after any with the same start, which keeps the list sorted
  // by start.
  impacts_.insert(
      std::upper_bound(impacts_.begin(), impacts_.end(), t0, [](double v, const Impact& i) { return v < i.t0; }),
      Impact{t0, peakG});
  const double newest = impacts_.back().t0;
  // With starts at 1 and 12, newest is 12 and the impact at 1 is dropped. An impact added more
  // than 10 s before the newest is dropped at once.
  std::erase_if(impacts_, [&](const Impact& i) { return i.t0 < newest - kImpactMemoryS; });
  if (impacts_.size() > kMaxImpacts) {
    // Keeps the 256 latest starts.
    impacts_.erase(impacts_.begin(), impacts_.end() - static_cast<std::ptrdiff_t>(kMaxImpacts));
  }
}

}  // namespace tumbixsim
