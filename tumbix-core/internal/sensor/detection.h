#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>

#include "detector/detector.h"
#include "shm/ring.h"

namespace internal::sensor {

using HitFn = std::function<void(double amplitude)>;
using ErrorFn = std::function<void(std::string_view message)>;

// The wall clock the loop stamps samples by: nanoseconds since the Unix epoch.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t NowNanos() = 0;
};

// Wakes the loop. Wait returns false only in test drivers, to end the loop.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual bool Wait() = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t NowNanos() override;
};

// A fixed-period ticker on the monotonic clock. When a pass overruns, the one tick
// that fell due meanwhile is delivered at once and the others are dropped, so the
// loop never tries to catch up.
class PeriodicTicker final : public Ticker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The time source and the sleep are the monotonic clock's unless a test gives its own.
  struct Time {
    std::function<TimePoint()> now;
    std::function<void(TimePoint)> sleepUntil;
  };
  static Time monotonic();

  explicit PeriodicTicker(std::chrono::nanoseconds period, Time time = monotonic());
  bool Wait() override;

 private:
  std::chrono::nanoseconds period_;
  Time time_;
  TimePoint next_;
};

// The loop's state and one pass of it, separate from the waiting so that tests can
// run passes at chosen times.
class DetectionLoop {
 public:
  static constexpr std::size_t kMaxSamplesPerPass = 50;

  DetectionLoop(shm::RingBuffer& ring, HitFn onHit);

  // Reads what the ring gained since the last pass, runs the newest 50 samples
  // through the detector stamped back from tNow, and hands on new events that reach
  // the threshold.
  void Pass(double tNow);

  detector::Detector& det() { return *det_; }
  detector::Instant lastEventTime() const { return lastEventTime_; }

 private:
  shm::RingBuffer& ring_;
  HitFn onHit_;
  std::unique_ptr<detector::Detector> det_;
  std::uint64_t lastAccelTotal_ = 0;
  detector::Instant lastEventTime_ = detector::Instant::Zero();
};

// Runs passes on every tick until the ticker says stop (which the daemon's never does).
void runDetection(shm::RingBuffer& ring, const HitFn& onHit, const ErrorFn& onError, Clock& clock,
                  Ticker& ticker);

// The daemon's detection loop: the wall clock and a 10 ms ticker. Never returns.
[[noreturn]] void StartDetection(shm::RingBuffer& accelRing, HitFn onHit, ErrorFn onError);

// Passes on every event later than lastTime whose amplitude reaches thresh, oldest
// first; returns the newest event time seen.
detector::Instant filterAndEmitEvents(const std::deque<detector::Event>& events,
                                      detector::Instant lastTime, double thresh, const HitFn& onHit);

}  // namespace internal::sensor
