// Cost of the detector per sample on a laptop-like stream: gravity plus sensor
// noise, with a knock every few seconds. Each benchmark iteration is one sample,
// so the reported time per item is the mean over quiet samples, impacts and the
// windowed tests that run on every tenth sample.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

#include "detector/detector.h"

namespace {

struct Sample {
  double x, y, z;
};

constexpr double kFS = 100.0;

// Ten minutes at 100 Hz: gravity (0, 0, -1) g with 0.002 g Gaussian noise per
// axis, and every 2 to 8 s a damped oscillation of 0.05 to 1 g along a random
// direction, as a slap on the lid would give.
const std::vector<Sample>& stream() {
  static const std::vector<Sample> samples = [] {
    std::mt19937_64 rng(20240601);
    std::normal_distribution<double> noise(0.0, 0.002);
    std::uniform_real_distribution<double> amp(0.05, 1.0), gap(2.0, 8.0), freq(10.0, 40.0),
        decay(0.03, 0.15), unit(-1.0, 1.0);
    const std::size_t n = 60'000;
    std::vector<Sample> out(n);
    for (auto& s : out) s = {noise(rng), noise(rng), -1.0 + noise(rng)};
    for (double t = gap(rng); t * kFS < static_cast<double>(n); t += gap(rng)) {
      const double a = amp(rng), f = freq(rng), tau = decay(rng);
      double dx = unit(rng), dy = unit(rng), dz = unit(rng);
      const double norm = std::sqrt(dx * dx + dy * dy + dz * dz) + 1e-12;
      dx /= norm, dy /= norm, dz /= norm;
      const std::size_t start = static_cast<std::size_t>(t * kFS);
      for (std::size_t k = 0; k < 100 && start + k < n; ++k) {
        const double dt = static_cast<double>(k) / kFS;
        const double v = a * std::exp(-dt / tau) * std::sin(2 * std::numbers::pi * f * dt);
        out[start + k].x += v * dx;
        out[start + k].y += v * dy;
        out[start + k].z += v * dz;
      }
    }
    return out;
  }();
  return samples;
}

void BM_Process(benchmark::State& state) {
  const auto& s = stream();
  auto d = detector::New();
  const double t0 = 1.7e9;
  std::size_t i = 0;
  int64_t k = 0;
  for (auto _ : state) {
    const Sample& x = s[i];
    benchmark::DoNotOptimize(d->Process(x.x, x.y, x.z, t0 + static_cast<double>(k) / kFS));
    if (++i == s.size()) i = 0;
    ++k;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Process);

// The peak test's statistics alone, as Process meets them: the 200-value
// window slides by 10 fresh magnitudes between two tests.
std::vector<double> magnitudes() {
  auto d = detector::New();
  const auto& s = stream();
  std::vector<double> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out.push_back(d->Process(s[i].x, s[i].y, s[i].z, 1.7e9 + static_cast<double>(i) / kFS));
  }
  return out;
}

template <typename Stats>
void slideAndMeasure(benchmark::State& state, Stats stats) {
  static const std::vector<double> mags = magnitudes();
  detector::RingFloat ring = detector::NewRingFloat(200);
  std::vector<double> window;
  std::size_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 10; ++k) {
      ring.Push(mags[i]);
      if (++i == mags.size()) i = 0;
    }
    ring.SliceInto(window);
    benchmark::DoNotOptimize(stats(window));
  }
}

void BM_PeakTestInsertionSort(benchmark::State& state) {
  slideAndMeasure(state, [](const std::vector<double>& w) { return detector::peakStatsSorted(w); });
}
BENCHMARK(BM_PeakTestInsertionSort);

void BM_PeakTestSortedWindow(benchmark::State& state) {
  detector::SortedWindow sorted;
  slideAndMeasure(state, [&](const std::vector<double>& w) {
    sorted.Update(w, 10);
    return detector::peakStatsFromSorted(w, sorted.sorted());
  });
}
BENCHMARK(BM_PeakTestSortedWindow);

}  // namespace
