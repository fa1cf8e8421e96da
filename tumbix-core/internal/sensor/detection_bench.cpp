// Cost of one detection pass: 50 new samples through the detector, then the filter
// over a full list of 500 events.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>

#include "tumbix-core/internal/sensor/detection.h"

namespace internal::sensor {
namespace {

constexpr double kStart = 1765700000.0;

std::unique_ptr<shm::RingBuffer> benchRing() {
  const std::string name = "tumbix_bench_" + std::to_string(::getpid());
  auto r = shm::CreateRing(name);
  if (!r.ok()) std::abort();
  ::shm_unlink(("/" + name).c_str());  // the mapping stays usable
  return std::move(*r);
}

// Gravity with sensor noise; every 25th sample a sharp knock, so events keep coming.
class Stream {
 public:
  void write(shm::RingBuffer& ring, int count) {
    for (int k = 0; k < count; ++k, ++n_) {
      const double knock = n_ % 25 == 0 ? 0.3 : 0.0;
      ring.WriteSample(count_(noise_(rng_)), count_(noise_(rng_)), count_(-1.0 + knock + noise_(rng_)));
    }
  }

 private:
  static std::int32_t count_(double g) { return static_cast<std::int32_t>(g * 65536); }
  std::mt19937_64 rng_{7};
  std::normal_distribution<double> noise_{0.0, 0.002};
  long n_ = 0;
};

void BM_DetectionPass(benchmark::State& state) {
  auto ring = benchRing();
  long hits = 0;
  DetectionLoop loop(*ring, [&](double) { ++hits; });
  Stream stream;
  double t = kStart;
  // Fill the event list to its bound first, so the filter walks 500 events.
  while (loop.det().Events.size() < detector::kMaxEvents) {
    stream.write(*ring, 50);
    loop.Pass(t += 0.5);
  }
  for (auto _ : state) {
    stream.write(*ring, 50);
    loop.Pass(t += 0.5);
  }
  state.counters["events"] = static_cast<double>(loop.det().Events.size());
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_DetectionPass);

void BM_FilterOver500Events(benchmark::State& state) {
  std::deque<detector::Event> events;
  for (std::size_t k = 0; k < detector::kMaxEvents; ++k) {
    detector::Event e;
    e.Time = detector::Instant::FromSeconds(kStart + 0.02 * static_cast<double>(k));
    e.Amplitude = 0.01 + 0.0001 * static_cast<double>(k % 50);
    events.push_back(std::move(e));
  }
  const auto mark = events[events.size() - 3].Time;
  long hits = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(filterAndEmitEvents(events, mark, 0.02, [&](double) { ++hits; }));
  }
}
BENCHMARK(BM_FilterOver500Events);

}  // namespace
}  // namespace internal::sensor
