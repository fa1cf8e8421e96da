#include "tumbix-core/internal/sensor/detection.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <vector>

#include "tumbix-core/internal/sensor/threshold.h"

namespace internal::sensor {
namespace {

using detector::Event;
using detector::Instant;

// Present-day times, where neighbouring float stamps are not exactly 0.01 apart.
constexpr double kNow = 1765700000.123;

Event event(double t, double amplitude) {
  Event e;
  e.Time = Instant::FromSeconds(t);
  e.Amplitude = amplitude;
  return e;
}

struct Hits {
  std::vector<double> amplitudes;
  HitFn fn() {
    return [this](double a) { amplitudes.push_back(a); };
  }
};

TEST(Filter, PassesNewEventsAtOrAboveTheThresholdOldestFirst) {
  Hits hits;
  const std::deque<Event> events{event(kNow, 0.5), event(kNow + 0.02, 0.02),
                                 event(kNow + 0.04, std::nextafter(0.02, 0.0)),
                                 event(kNow + 0.06, 0.03), event(kNow + 0.08, std::nan(""))};
  const Instant last = filterAndEmitEvents(events, Instant::FromSeconds(kNow), 0.02, hits.fn());
  // The first event is the mark itself, so not new; the one just below the threshold
  // and the NaN one give no hit but still move the mark.
  EXPECT_EQ(hits.amplitudes, (std::vector<double>{0.02, 0.03}));
  EXPECT_EQ(last, Instant::FromSeconds(kNow + 0.08));
}

TEST(Filter, AnEventLookedAtOnceIsNeverLookedAtAgain) {
  Hits hits;
  std::deque<Event> events{event(kNow, 0.019)};
  Instant mark = filterAndEmitEvents(events, Instant::Zero(), 0.02, hits.fn());
  EXPECT_TRUE(hits.amplitudes.empty());
  // A lower threshold does not revive it; a later event of the same size now passes.
  mark = filterAndEmitEvents(events, mark, 0.01, hits.fn());
  EXPECT_TRUE(hits.amplitudes.empty());
  events.push_back(event(kNow + 0.5, 0.019));
  mark = filterAndEmitEvents(events, mark, 0.01, hits.fn());
  EXPECT_EQ(hits.amplitudes, std::vector<double>{0.019});
  EXPECT_EQ(mark, Instant::FromSeconds(kNow + 0.5));
}

TEST(Filter, EventsNotLaterThanTheMarkAreDroppedWhateverTheirSize) {
  // What a wall clock set back produces: events stamped before the mark.
  Hits hits;
  const Instant mark = Instant::FromSeconds(kNow);
  const std::deque<Event> events{event(kNow - 5, 3.0), event(kNow, 3.0)};
  EXPECT_EQ(filterAndEmitEvents(events, mark, 0.02, hits.fn()), mark);
  EXPECT_TRUE(hits.amplitudes.empty());
  EXPECT_EQ(filterAndEmitEvents({}, mark, 0.02, hits.fn()), mark);
}

// A loop over a ring of its own, with passes run at chosen times.
class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    SetThreshold(0.02);
    name_ = "tumbix_loop_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto r = shm::CreateRing(name_);
    ASSERT_TRUE(r.ok());
    ring_ = std::move(*r);
    loop_ = std::make_unique<DetectionLoop>(*ring_, hits_.fn());
  }
  void TearDown() override {
    ::shm_unlink(("/" + name_).c_str());
    SetThreshold(0.02);
  }

  // Gravity on -z in raw counts, plus `dz` g on z.
  void write(int count, double dz = 0) {
    for (int k = 0; k < count; ++k) ring_->WriteSample(0, 0, static_cast<std::int32_t>(-65536 + dz * 65536));
  }

  std::string name_;
  std::unique_ptr<shm::RingBuffer> ring_;
  Hits hits_;
  std::unique_ptr<DetectionLoop> loop_;
};

TEST_F(Loop, PassWithoutSamplesLeavesTheDetectorAlone) {
  loop_->Pass(kNow);
  EXPECT_EQ(loop_->det().SampleCount, 0);
  EXPECT_TRUE(hits_.amplitudes.empty());
}

TEST_F(Loop, OnlyTheNewest50SamplesAreStampedBackFromNow) {
  // 70 old samples, then 50 whose second one differs: on a fresh detector the second
  // sample already makes an event, stamped 48 periods before now.
  write(70, 0.5);
  write(1);
  write(49, 0.125);
  loop_->Pass(kNow);
  const auto& det = loop_->det();
  EXPECT_EQ(det.SampleCount, 50);
  ASSERT_FALSE(det.Events.empty());
  EXPECT_EQ(det.Events.front().Time, Instant::FromSeconds(kNow - 48.0 / 100.0));
  EXPECT_EQ(det.LatestRaw[2], -0.875);

  // Later passes read on from where this one stopped.
  write(3);
  loop_->Pass(kNow + 0.05);
  EXPECT_EQ(det.SampleCount, 53);
}

TEST_F(Loop, EachEventIsHitOnceInThePassThatMadeIt) {
  write(100);
  loop_->Pass(kNow);
  write(1, 1.0);
  loop_->Pass(kNow + 0.05);
  loop_->Pass(kNow + 0.10);  // nothing new: nothing repeated
  EXPECT_EQ(hits_.amplitudes, std::vector<double>{0.95});
}

TEST_F(Loop, ThresholdInForceAtThePassDecides) {
  write(100);
  loop_->Pass(kNow);
  SetThreshold(1.0);
  write(1, 1.0);
  loop_->Pass(kNow + 0.05);
  EXPECT_TRUE(hits_.amplitudes.empty());

  // Lowered: the spike's event stays passed over, the next event of its tail passes.
  SetThreshold(0.01);
  loop_->Pass(kNow + 0.10);
  EXPECT_TRUE(hits_.amplitudes.empty());
  write(1);
  loop_->Pass(kNow + 0.15);
  ASSERT_EQ(hits_.amplitudes.size(), 1u);
  EXPECT_NEAR(hits_.amplitudes[0], 0.0475, 1e-12);
}

// Ticks a fixed number of times, writing into the ring before each.
class ScriptedTicker final : public Ticker {
 public:
  explicit ScriptedTicker(std::vector<std::function<void()>> steps) : steps_(std::move(steps)) {}
  bool Wait() override {
    if (next_ == steps_.size()) return false;
    steps_[next_++]();
    return true;
  }

 private:
  std::vector<std::function<void()>> steps_;
  std::size_t next_ = 0;
};

class SteppingClock final : public Clock {
 public:
  // 50 ms a tick: far enough apart that every sample that fires is an event.
  std::int64_t NowNanos() override { return now_ += 50'000'000; }

 private:
  std::int64_t now_ = 1'765'700'000'000'000'000;
};

TEST_F(Loop, RunTakesTheClockOncePerTickAndNeverReportsAnError) {
  SteppingClock clock;
  ScriptedTicker ticker({[&] { write(100); }, [&] { write(1, 1.0); }, [&] { write(1); }});
  Hits hits;
  int errors = 0;
  runDetection(*ring_, hits.fn(), [&](std::string_view) { ++errors; }, clock, ticker);
  ASSERT_EQ(hits.amplitudes.size(), 2u);  // the spike and the first sample of its tail
  EXPECT_EQ(hits.amplitudes[0], 0.95);
  EXPECT_EQ(errors, 0);
}

TEST(Ticker, AfterAnOverrunOneTickComesAtOnceAndTheRestAreDropped) {
  using namespace std::chrono_literals;
  PeriodicTicker::TimePoint now{};
  PeriodicTicker ticker(10ms, {[&] { return now; }, [&](PeriodicTicker::TimePoint t) { now = t; }});
  const PeriodicTicker::TimePoint t0{};

  ASSERT_TRUE(ticker.Wait());
  EXPECT_EQ(now, t0 + 10ms);
  ASSERT_TRUE(ticker.Wait());
  EXPECT_EQ(now, t0 + 20ms);

  now = t0 + 55ms;  // a pass that took 35 ms: ticks 30, 40 and 50 fell due
  ASSERT_TRUE(ticker.Wait());
  EXPECT_EQ(now, t0 + 55ms);  // one of them is taken at once
  ASSERT_TRUE(ticker.Wait());
  EXPECT_EQ(now, t0 + 60ms);  // then the schedule goes on; nothing is made up
  ASSERT_TRUE(ticker.Wait());
  EXPECT_EQ(now, t0 + 70ms);
}

}  // namespace
}  // namespace internal::sensor
