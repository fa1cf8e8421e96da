#include "tumbix-core/internal/sensor/detection.h"

#include <thread>

#include "tumbix-core/internal/sensor/threshold.h"

namespace internal::sensor {

std::int64_t SystemClock::NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

PeriodicTicker::Time PeriodicTicker::monotonic() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](TimePoint t) { std::this_thread::sleep_until(t); }};
}

PeriodicTicker::PeriodicTicker(std::chrono::nanoseconds period, Time time)
    : period_(period), time_(std::move(time)), next_(time_.now() + period) {}

bool PeriodicTicker::Wait() {
  const auto now = time_.now();
  if (now < next_) {
    time_.sleepUntil(next_);
    next_ += period_;
  } else {
    // Behind: the tick that fell due is taken now; the next one is the first
    // scheduled tick after now.
    next_ += period_ * ((now - next_) / period_ + 1);
  }
  return true;
}

DetectionLoop::DetectionLoop(shm::RingBuffer& ring, HitFn onHit)
    : ring_(ring), onHit_(std::move(onHit)), det_(detector::New()) {}

void DetectionLoop::Pass(double tNow) {
  auto read = ring_.ReadNew(lastAccelTotal_, 65536);
  lastAccelTotal_ = read.total;

  // A backlog is dropped, not worked off: only the newest samples reach the detector.
  const auto& all = read.samples;
  const std::size_t skip = all.size() > kMaxSamplesPerPass ? all.size() - kMaxSamplesPerPass : 0;
  const std::size_t n = all.size() - skip;
  for (std::size_t idx = 0; idx < n; ++idx) {
    const auto& s = all[skip + idx];
    // Samples are taken to be 1/FS apart, ending now, whatever their real spacing.
    const double tSample =
        tNow - static_cast<double>(n - 1 - idx) / static_cast<double>(det_->FS);
    det_->Process(s.X, s.Y, s.Z, tSample);
  }

  // Read after the samples, so a command that arrived during the pass counts for it.
  const double thresh = readThreshold();
  lastEventTime_ = filterAndEmitEvents(det_->Events, lastEventTime_, thresh, onHit_);
}

void runDetection(shm::RingBuffer& ring, const HitFn& onHit, const ErrorFn& /*onError*/, Clock& clock,
                  Ticker& ticker) {
  // The loop has no failure of its own to report; onError is never called.
  DetectionLoop loop(ring, onHit);
  while (ticker.Wait()) {
    const double tNow = static_cast<double>(clock.NowNanos()) / 1e9;
    loop.Pass(tNow);
  }
}

void StartDetection(shm::RingBuffer& accelRing, HitFn onHit, ErrorFn onError) {
  SystemClock clock;
  PeriodicTicker ticker(std::chrono::milliseconds(10));
  runDetection(accelRing, onHit, onError, clock, ticker);
  std::abort();  // the real ticker never stops
}

detector::Instant filterAndEmitEvents(const std::deque<detector::Event>& events,
                                      detector::Instant lastTime, double thresh, const HitFn& onHit) {
  detector::Instant newLastTime = lastTime;
  for (const auto& e : events) {
    // Compared with the mark of the previous pass, so several new events of one pass
    // each count; an event once looked at is never looked at again.
    if (!(e.Time > lastTime)) continue;
    if (e.Amplitude >= thresh) onHit(e.Amplitude);  // false for NaN on either side
    if (e.Time > newLastTime) newLastTime = e.Time;
  }
  return newLastTime;
}

}  // namespace internal::sensor
