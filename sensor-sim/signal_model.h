#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sensor-sim/acceleration.h"
#include "sensor-sim/trace.h"

namespace tumbixsim {

// Standard normal noise as a pure function of its inputs, so that the same instant
// reads the same from every device and every run with that seed. Values beyond
// kNoiseCut standard deviations are drawn again: a real sensor's noise has no
// far tails, and a slap must never come out of noise alone.
inline constexpr double kNoiseCut = 4.0;
double Gaussian(std::uint64_t seed, std::int64_t tick, std::uint32_t stream);

// What the accelerometer feels, in g, at a time in seconds from the start: the
// laptop lying flat (gravity on -z) with sensor noise, or a recorded trace, plus
// the impacts it was given.
//
// An impact of peak P starting at t0 adds P * d * w(t - t0), where d is a fixed
// unit direction mostly along z and
//   w(s) = A * exp(-s / kImpactDecayS) * sin(2 pi kImpactHz s)   for 0 <= s < 1 s,
// 0 otherwise, with A chosen so that max |w| = 1: the deviation's magnitude
// peaks at exactly P.
class SignalModel {
 public:
  static constexpr double kNoiseSigmaG = 0.001;
  static constexpr double kImpactHz = 45;
  static constexpr double kImpactDecayS = 0.03;
  static constexpr double kImpactLengthS = 1;
  // Impacts older than this before the newest one are forgotten; no report is
  // ever sampled that far in the past.
  static constexpr double kImpactMemoryS = 10;
  static constexpr std::size_t kMaxImpacts = 256;

  explicit SignalModel(std::uint64_t seed, std::optional<Trace> trace = std::nullopt)
      : seed_(seed), trace_(std::move(trace)) {}

  Acceleration At(double t) const;
  void AddImpact(double t0, double peakG);

  static double ImpactShape(double s);
  static Acceleration ImpactDirection();

 private:
  struct Impact {
    double t0, peak;
  };
  std::uint64_t seed_;
  std::optional<Trace> trace_;
  std::vector<Impact> impacts_;  // by start time
};

}  // namespace tumbixsim
