#include "detector/detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace detector {

void PrintTo(const Instant& i, std::ostream* os) { *os << i.sec << "s+" << i.nsec << "ns"; }

namespace {

// A laptop at rest, slightly tilted: the high-pass output of a repeated sample
// is exactly 0.
constexpr Vec3 kRest{0.0, 0.02, -1.0};
// The rest sample with 1 g added on x: its filtered magnitude is exactly 0.95.
constexpr Vec3 kSpike{1.0, 0.02, -1.0};

// Sample n (counted from 1) arrives at this time; 10 ms apart, well after 0.
double timeOf(int64_t n) { return 1000.0 + 0.01 * static_cast<double>(n); }

double feed(Detector& d, Vec3 a, double t) { return d.Process(a.X, a.Y, a.Z, t); }
double feed(Detector& d, Vec3 a) { return feed(d, a, timeOf(d.SampleCount + 1)); }
void feedN(Detector& d, Vec3 a, int64_t count) {
  for (int64_t i = 0; i < count; ++i) feed(d, a);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

bool sameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

std::vector<double> ascending(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v;
}

void expectSameStats(const PeakStats& got, const PeakStats& want) {
  EXPECT_TRUE(sameBits(got.median, want.median)) << got.median << " vs " << want.median;
  EXPECT_TRUE(sameBits(got.sigma, want.sigma)) << got.sigma << " vs " << want.sigma;
  EXPECT_TRUE(sameBits(got.rms, want.rms)) << got.rms << " vs " << want.rms;
  EXPECT_TRUE(sameBits(got.peak, want.peak)) << got.peak << " vs " << want.peak;
  EXPECT_TRUE(sameBits(got.crest, want.crest)) << got.crest << " vs " << want.crest;
}

// ---- Instant -------------------------------------------------------------

TEST(Instant, FromSecondsTruncatesTheFractionToNanoseconds) {
  struct Row {
    double t;
    Instant want;
  };
  const Row rows[] = {
      {0.0, {0, 0}},
      {1.5, {1, 500'000'000}},
      {1e9 + 0.75, {1'000'000'000, 750'000'000}},
      // The fraction is 1.69999...e-9 in binary: truncation gives 1 ns, rounding would give 2.
      {1.0000000017, {1, 1}},
      {std::nextafter(1.0, 0.0), {0, 999'999'999}},
      // Near the present the fraction carries the binary value of the time stamp.
      {1.7e9 + 0.3, {1'700'000'000, 299'999'952}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.t);
    EXPECT_EQ(Instant::FromSeconds(r.t), r.want);
  }
}

TEST(Instant, OrdersBySecondsThenNanosecondsWithZeroFirst) {
  EXPECT_LT(Instant::Zero(), Instant::FromSeconds(0.0));
  EXPECT_LT((Instant{1, 999'999'999}), (Instant{2, 0}));
  EXPECT_LT((Instant{2, 1}), (Instant{2, 2}));
  EXPECT_EQ((Instant{3, 250'000'000}), Instant::FromSeconds(3.25));
}

// ---- Numeric routines ----------------------------------------------------

TEST(Numeric, SumAddsFromFirstToLast) {
  // Any other order, or compensated summation, would give 1.
  const std::vector<double> v{1.0, 1e16, -1e16};
  EXPECT_EQ(sum(v), 0.0);
  EXPECT_EQ(sum(std::vector<double>{1e16, -1e16, 1.0}), 1.0);
  EXPECT_EQ(sum(std::vector<double>{}), 0.0);
}

TEST(Numeric, InsertionSortIsAscendingAndKeepsEqualElementsInOrder) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> pick(-3, 3);
  for (int n : {0, 1, 2, 17, 200}) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) {
      // -0 and +0 compare equal but are distinguishable, which shows stability.
      const int k = pick(rng);
      v.push_back(k == 0 ? (i % 2 ? -0.0 : 0.0) : 0.5 * k);
    }
    std::vector<double> want = v;
    std::stable_sort(want.begin(), want.end());

    const std::vector<double> input = v;
    const std::vector<double> copy = sortedCopy(v);
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_TRUE(sameBits(v[i], input[i]));
    sortFloat64s(v);
    ASSERT_EQ(v.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(sameBits(v[i], want[i])) << "n=" << n << " i=" << i;
      EXPECT_TRUE(sameBits(copy[i], want[i])) << "n=" << n << " i=" << i;
    }
  }
}

// ---- Peak statistics -----------------------------------------------------

TEST(PeakStats, EvenWindowTakesTheUpperMiddleValueAsMedian) {
  // Sorted 1, 2, 3, 10: the upper middle 3 gives deviations 2, 1, 0, 7 and a
  // MAD of 2; the lower middle 2 would give a MAD of 1.
  const std::vector<double> b{10, 2, 3, 1};
  for (const PeakStats& s : {peakStatsSorted(b), peakStatsFromSorted(b, ascending(b))}) {
    EXPECT_EQ(s.median, 3.0);
    EXPECT_EQ(s.sigma, 1.4826 * 2.0 + 1e-30);
    EXPECT_EQ(s.peak, 10.0);
  }
}

// Windows of magnitudes: continuous values, many ties, or a quiet stretch
// where median and MAD are 0.
std::vector<double> randomWindow(std::mt19937_64& rng, int n) {
  std::exponential_distribution<double> spread(100.0);
  const int kind = std::uniform_int_distribution<int>(0, 3)(rng);
  std::vector<double> b(static_cast<std::size_t>(n));
  for (double& x : b) {
    x = spread(rng);
    if (kind == 1) x = std::round(x * 300) / 300;
    if (kind == 2 && x < 0.01) x = 0;
    if (kind == 3) x = std::round(x * 20) / 20;
  }
  return b;
}

TEST(PeakStats, SortedRunSelectionMatchesInsertionSortReferenceBitForBit) {
  std::mt19937_64 rng(42);
  for (int n : {1, 2, 3, 4, 5, 50, 59, 99, 100, 101, 199, 200}) {
    for (int trial = 0; trial < 300; ++trial) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " trial=" << trial);
      const std::vector<double> b = randomWindow(rng, n);
      expectSameStats(peakStatsFromSorted(b, ascending(b)), peakStatsSorted(b));
    }
  }
}

TEST(PeakStats, DetectorPublishesTheReferenceStatisticsOnRandomStreams) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> noise(0.0, 0.002);
  std::uniform_real_distribution<double> knock(-1.0, 1.0);
  std::bernoulli_distribution hit(0.02);
  auto d = New();
  for (int i = 0; i < 3000; ++i) {
    const double k = hit(rng) ? knock(rng) : 0.0;
    d->Process(noise(rng) + k, 0.02 + noise(rng), -1.0 + noise(rng), timeOf(i + 1));
    if (d->SampleCount >= 60 && d->SampleCount % 10 == 0) {
      const PeakStats want = peakStatsSorted(d->peakBuf.Slice());
      SCOPED_TRACE(d->SampleCount);
      EXPECT_TRUE(sameBits(d->MADSigma, want.sigma));
      EXPECT_TRUE(sameBits(d->RMS, want.rms));
      EXPECT_TRUE(sameBits(d->Peak, want.peak));
      EXPECT_TRUE(sameBits(d->Crest, want.crest));
    }
  }
}

TEST(SortedWindow, MatchesAFullSortAfterShiftsWrongHintsAndEdits) {
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> step(1, 25);
  std::uniform_int_distribution<int> mishap(0, 9);
  const std::vector<double> values = randomWindow(rng, 20000);
  RingFloat ring = NewRingFloat(200);
  SortedWindow sw;
  std::size_t next = 0;
  while (next + 25 < values.size()) {
    const int pushed = step(rng);
    for (int i = 0; i < pushed; ++i) ring.Push(values[next++]);
    std::vector<double> window = ring.Slice();
    int hint = pushed;
    switch (mishap(rng)) {
      case 0:
        hint += 1;  // a hint that does not fit the window
        break;
      case 1:
        window[window.size() / 3] += 0.5;  // contents changed behind its back
        break;
      case 2:
        window.pop_back();  // a window of another length
        break;
      default:
        break;
    }
    ASSERT_TRUE(sw.Update(window, hint));
    ASSERT_EQ(std::vector<double>(sw.sorted().begin(), sw.sorted().end()), ascending(window))
        << "after " << next << " values";
    if (window.size() != static_cast<std::size_t>(ring.Len()) || window != ring.Slice()) {
      // Put the copy back on the ring's track for the next shift.
      ASSERT_TRUE(sw.Update(ring.Slice(), 0));
    }
  }
}

TEST(SortedWindow, RefusesWindowsHoldingNonFiniteValuesUntilTheyLeave) {
  SortedWindow sw;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(sw.Update(std::vector<double>{3, 1, 2}, 3));
  EXPECT_FALSE(sw.Update(std::vector<double>{1, 2, nan}, 1));
  EXPECT_FALSE(sw.Update(std::vector<double>{2, nan, 4}, 1));
  EXPECT_FALSE(sw.Update(std::vector<double>{nan, 4, inf}, 1));
  ASSERT_TRUE(sw.Update(std::vector<double>{4, 5, 0}, 2));
  EXPECT_EQ(std::vector<double>(sw.sorted().begin(), sw.sorted().end()), (std::vector<double>{0, 4, 5}));
}

// ---- Process: start-up and steady input ----------------------------------

TEST(Detector, FirstSampleOnlyPrimesTheFilter) {
  for (const Vec3 a : {Vec3{0, 0, 0}, kRest, Vec3{3.5, -2.0, 7.25}, Vec3{0.1, 0.1, 0.1}}) {
    SCOPED_TRACE(testing::Message() << a.X << "," << a.Y << "," << a.Z);
    auto d = New();
    EXPECT_EQ(feed(*d, a, 5.0), 0.0);
    EXPECT_EQ(d->SampleCount, 1);
    EXPECT_EQ(d->LatestRaw, (std::array<double, 3>{a.X, a.Y, a.Z}));
    EXPECT_EQ(d->LatestMag, std::sqrt(a.X * a.X + a.Y * a.Y + a.Z * a.Z));
    EXPECT_EQ(d->Waveform.Slice(), std::vector<double>{0.0});
    EXPECT_EQ(d->WaveformXYZ.Len(), 0);
    EXPECT_EQ(d->hpPrevOut, (std::array<double, 3>{}));
    EXPECT_EQ(d->sta, (std::array<double, 3>{}));
    EXPECT_EQ(d->lta, (std::array<double, 3>{1e-10, 1e-10, 1e-10}));
    EXPECT_EQ(d->cusumPos, 0.0);
    EXPECT_EQ(d->cusumNeg, 0.0);
    EXPECT_EQ(d->cusumMu, 0.0);
    EXPECT_EQ(d->rmsWindow.Len() + d->kurtBuf.Len() + d->peakBuf.Len(), 0);
    EXPECT_TRUE(d->Events.empty());
  }
}

TEST(Detector, ConstantInputReturnsExactZerosAndNeverFires) {
  for (const Vec3 a : {kRest, Vec3{0, 0, 0}, Vec3{-0.7, 0.3, 0.64}}) {
    SCOPED_TRACE(testing::Message() << a.X << "," << a.Y << "," << a.Z);
    auto d = New();
    for (int64_t n = 1; n <= 400; ++n) {
      ASSERT_EQ(feed(*d, a), 0.0) << "sample " << n;
      if (n == 50) {
        EXPECT_EQ(d->Kurtosis, 3.0);
      }
      if (n == 51) {
        EXPECT_EQ(d->Kurtosis, 0.0);
      }
      if (n == 59) {
        EXPECT_EQ(d->MADSigma, 0.0);
        EXPECT_EQ(d->Crest, 1.0);
      }
      if (n == 60) {
        EXPECT_EQ(d->MADSigma, 1e-30);
        EXPECT_EQ(d->Crest, 0.0);
      }
    }
    EXPECT_TRUE(d->Events.empty());
    EXPECT_EQ(d->STALTAActive, (std::array<bool, 3>{}));
  }
}

// The second sample differs from the first by delta on x, so its magnitude is
// 0.95 * delta; the long-term averages still hold their tiny start value, so
// the shortest STA/LTA detector rises above about 3.13e-5 g.
TEST(Detector, SecondSampleRiseGivesAnEventAtOnce) {
  struct Row {
    double delta;
    bool event;
    const char* severity;
  };
  const Row rows[] = {
      {3.2e-5, false, ""},  // magnitude 3.04e-5
      {3.4e-5, true, "MICRO_VIB"},
      {0.00105, true, "MICRO_VIB"},  // magnitude 0.0009975
      {0.002, true, "VIB_LEGERE"},
      {0.005, true, "VIBRATION"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.delta);
    auto d = New();
    feed(*d, kRest);
    const double mag = feed(*d, Vec3{kRest.X + r.delta, kRest.Y, kRest.Z});
    EXPECT_EQ(mag, 0.95 * r.delta);
    ASSERT_EQ(d->Events.size(), r.event ? 1u : 0u);
    if (!r.event) continue;
    const Event& e = d->Events.back();
    EXPECT_EQ(e.Severity, r.severity);
    EXPECT_EQ(e.Sources, std::vector<std::string>{"STA/LTA"});
    EXPECT_EQ(e.Amplitude, mag);
    EXPECT_EQ(e.Time, Instant::FromSeconds(timeOf(2)));
    EXPECT_EQ(d->lastEvtT, timeOf(2));
  }
}

// ---- Process: a single spike ---------------------------------------------

// Identical samples up to the spike: the spike's magnitude is 0.95, every
// STA/LTA detector rises and CUSUM fires. Kurtosis and the peak test can only
// join on the samples where they run.
TEST(Detector, SingleSpikeSeverityDependsOnWhichWindowedTestRunsThen) {
  struct Row {
    int64_t spikeAt;
    std::vector<std::string> sources;
    const char* severity;
  };
  const std::vector<std::string> two{"CUSUM", "STA/LTA"};
  const std::vector<std::string> withKurt{"CUSUM", "KURTOSIS", "STA/LTA"};
  const std::vector<std::string> withPeak{"CUSUM", "PEAK", "STA/LTA"};
  const Row rows[] = {
      {41, two, "VIBRATION"},        // ends in 1, but the kurtosis window is not yet 50 long
      {50, two, "VIBRATION"},        // ends in 0, but the peak window holds only 49
      {51, withKurt, "CHOC_MOYEN"},  // first kurtosis, over 50 values
      {55, two, "VIBRATION"},
      {60, withPeak, "CHOC_MOYEN"},  // first peak test, over 59 values
      {61, withKurt, "CHOC_MOYEN"},
      {250, withPeak, "CHOC_MOYEN"},  // full 200-value peak window
      {251, withKurt, "CHOC_MOYEN"},  // full 100-value kurtosis window
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.spikeAt);
    auto d = New();
    feedN(*d, kRest, r.spikeAt - 1);
    ASSERT_TRUE(d->Events.empty());
    EXPECT_EQ(feed(*d, kSpike), 0.95);
    ASSERT_EQ(d->Events.size(), 1u);
    const Event& e = d->Events.back();
    EXPECT_EQ(e.Time, Instant::FromSeconds(timeOf(r.spikeAt)));
    EXPECT_EQ(e.Amplitude, 0.95);
    EXPECT_EQ(sorted(e.Sources), r.sources);
    EXPECT_EQ(e.Severity, r.severity);
    EXPECT_TRUE(e.Bands.empty());
    EXPECT_EQ(d->STALTAActive, (std::array<bool, 3>{true, true, true}));

    // The ring-down keeps firing CUSUM, while the raised STA/LTA detectors stay quiet.
    EXPECT_NEAR(feed(*d, kRest), 0.0475, 1e-15);
    feedN(*d, kRest, 5);
    ASSERT_GT(d->Events.size(), 1u);
    for (std::size_t i = 1; i < d->Events.size(); ++i) {
      const auto& s = d->Events[i].Sources;
      EXPECT_NE(std::find(s.begin(), s.end(), "CUSUM"), s.end());
      EXPECT_EQ(std::find(s.begin(), s.end(), "STA/LTA"), s.end());
    }
  }
}

// ---- Process: spacing of events ------------------------------------------

// After an event at time T, each later sample of the ring-down fires CUSUM at
// time T + offset; it adds an event only when more than 0.01 s has passed since
// the last event that was added.
TEST(Detector, EventsNeedMoreThanTenMillisecondsSinceTheLastAddedOne) {
  struct Step {
    double offset;
    bool event;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"5 ms is dropped, 11 ms after the first event is kept", {{0.005, false}, {0.011, true}}},
      {"wall clock set back", {{-10.0, false}, {-0.5, false}, {0.0, false}, {0.005, false}, {0.02, true}}},
      {"steady 20 ms", {{0.02, true}, {0.04, true}}},
  };
  const double T = 2000.0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = New();
    feedN(*d, kRest, 30);
    feed(*d, kSpike, T);
    ASSERT_EQ(d->Events.size(), 1u);
    double last = T;
    std::size_t count = 1;
    for (const Step& s : r.steps) {
      SCOPED_TRACE(s.offset);
      const int64_t before = d->SampleCount;
      feed(*d, kRest, T + s.offset);
      ASSERT_GT(d->CUSUMVal, d->cusumH) << "sample " << before + 1 << " should have fired CUSUM";
      if (s.event) {
        ++count;
        last = T + s.offset;
      }
      EXPECT_EQ(d->Events.size(), count);
      EXPECT_EQ(d->lastEvtT, last);
      EXPECT_EQ(d->Events.back().Time, Instant::FromSeconds(last));
    }
  }
}

// The level is strict: starting from lastEvtT = 0, detections at exactly
// 0.01 s add nothing.
TEST(Detector, DetectionsExactlyTenMillisecondsAfterTheLastEventAreDropped) {
  auto d = New();
  feed(*d, kRest, 0.0);
  feed(*d, kSpike, 0.01);
  EXPECT_TRUE(d->Events.empty());
  EXPECT_EQ(d->lastEvtT, 0.0);
  feed(*d, kRest, std::nextafter(0.01, 1.0));  // the ring-down fires CUSUM
  EXPECT_EQ(d->Events.size(), 1u);
}

// The CUSUM mean follows the magnitude only slowly (time constant 100 s), so a
// steady 2 mg vibration keeps firing CUSUM throughout its first 20 s. A ramp
// on one axis gives the high-pass filter a steady output of 19 times its slope.
TEST(Detector, SustainedSmallVibrationKeepsFiringCusumForTwentySeconds) {
  auto d = New();
  const double slope = 0.002 / 19;
  int64_t lastFired = 0;
  for (int64_t n = 1; n <= 2000; ++n) {
    feed(*d, Vec3{slope * static_cast<double>(n), 0.02, -1.0});
    if (d->CUSUMVal > d->cusumH) lastFired = n;
  }
  EXPECT_NEAR(d->Waveform.Slice().back(), 0.002, 1e-9);
  EXPECT_GT(lastFired, 1950);
}

// Time stamps near the present are about 2.4e-7 s apart, so samples one period
// apart, timed as the detection loop times a batch (tNow - k / FS), differ by
// 0.01 plus or minus a little, depending on their place in the batch: the
// sample after an event adds another only when the computed difference
// exceeds 0.01.
TEST(Detector, SamplesOnePeriodApartNearPresentFollowTheComputedDifference) {
  const int64_t batch = 50;
  int added = 0;
  int dropped = 0;
  for (const double tNow : {1.7e9, 1.7e9 + 0.123}) {
    for (int64_t spike = 2; spike + 1 < batch; ++spike) {
      SCOPED_TRACE(testing::Message() << "tNow=" << tNow << " spike=" << spike);
      auto d = New();
      const auto timeAt = [&](int64_t k) {
        return tNow - static_cast<double>(batch - 1 - k) / static_cast<double>(d->FS);
      };
      for (int64_t k = 0; k < spike; ++k) feed(*d, kRest, timeAt(k));
      feed(*d, kSpike, timeAt(spike));
      ASSERT_EQ(d->Events.size(), 1u);
      feed(*d, kRest, timeAt(spike + 1));
      ASSERT_GT(d->CUSUMVal, d->cusumH);
      const bool expectEvent = timeAt(spike + 1) - timeAt(spike) > 0.01;
      EXPECT_EQ(d->Events.size(), expectEvent ? 2u : 1u);
      (expectEvent ? added : dropped) += 1;
    }
  }
  // The batch positions must show both outcomes.
  EXPECT_GT(added, 0);
  EXPECT_GT(dropped, 0);
}

// ---- Process: levels are strict ------------------------------------------

// Runs one sample on a copy, to learn the exact value Process will compute.
Detector after(const Detector& d, Vec3 a, double t) {
  Detector c = d;
  feed(c, a, t);
  return c;
}

TEST(Detector, StaLtaRatioEqualToItsOnLevelDoesNotRaise) {
  const Vec3 bump{0.01, 0.02, -1.0};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto d = New();
    feedN(*d, kRest, 20);
    const double t = timeOf(21);
    const double ratio = after(*d, bump, t).STALTALatest[i];

    Detector atLevel = *d;
    atLevel.staLTAOn[i] = ratio;
    feed(atLevel, bump, t);
    EXPECT_FALSE(atLevel.STALTAActive[i]);

    Detector below = *d;
    below.staLTAOn[i] = std::nextafter(ratio, 0.0);
    feed(below, bump, t);
    EXPECT_TRUE(below.STALTAActive[i]);
  }
}

TEST(Detector, StaLtaRatioEqualToItsOffLevelDoesNotClear) {
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto d = New();
    feedN(*d, kRest, 20);
    feed(*d, kSpike);
    feedN(*d, kRest, 3);
    ASSERT_TRUE(d->STALTAActive[i]);
    const double t = timeOf(d->SampleCount + 1);
    const double ratio = after(*d, kRest, t).STALTALatest[i];

    Detector atLevel = *d;
    atLevel.staLTAOff[i] = ratio;
    feed(atLevel, kRest, t);
    EXPECT_TRUE(atLevel.STALTAActive[i]);

    Detector above = *d;
    above.staLTAOff[i] = std::nextafter(ratio, 1e9);
    feed(above, kRest, t);
    EXPECT_FALSE(above.STALTAActive[i]);
  }
}

// With a repeated sample the magnitude is 0, so only the CUSUM sum carried in
// can fire; search for the carried sum that lands exactly on the 0.01 level.
TEST(Detector, CusumSumEqualToTheLevelNeitherFiresNorResets) {
  auto d = New();
  feedN(*d, kRest, 22);
  const double t = timeOf(23);
  double carried = 0.0105;
  for (int step = 0; step < 1000; ++step) {
    Detector probe = *d;
    probe.cusumPos = carried;
    const double reached = after(probe, kRest, t).CUSUMVal;
    if (reached == 0.01) break;
    carried = std::nextafter(carried, reached < 0.01 ? 1.0 : 0.0);
  }
  Detector atLevel = *d;
  atLevel.cusumPos = carried;
  feed(atLevel, kRest, t);
  ASSERT_EQ(atLevel.CUSUMVal, 0.01);
  EXPECT_EQ(atLevel.cusumPos, 0.01);
  EXPECT_TRUE(atLevel.Events.empty());

  Detector above = *d;
  above.cusumPos = std::nextafter(carried, 1.0);
  feed(above, kRest, t);
  EXPECT_GT(above.CUSUMVal, 0.01);
  EXPECT_EQ(above.cusumPos, 0.0);
  ASSERT_EQ(above.Events.size(), 1u);
  EXPECT_EQ(above.Events.back().Sources, std::vector<std::string>{"CUSUM"});
}

// A detector about to compute its first kurtosis over 60 values, the last of
// them the magnitude 0 of a repeated sample. Values 0, 1 and 2 around a mean of
// exactly 1 make the kurtosis 60 / (zeros + twos), exactly.
Detector beforeKurtosis(int zeros) {
  Detector d;
  d.SampleCount = 60;
  d.kurtDec = 9;
  d.hpReady = true;
  d.hpPrevRaw = {kRest.X, kRest.Y, kRest.Z};
  const int twos = zeros + 1;
  for (int i = 0; i < zeros; ++i) d.kurtBuf.Push(0.0);
  for (int i = 0; i < twos; ++i) d.kurtBuf.Push(2.0);
  for (int i = 0; i < 59 - zeros - twos; ++i) d.kurtBuf.Push(1.0);
  return d;
}

TEST(Detector, KurtosisOfExactlySixDoesNotFire) {
  Detector atLevel = beforeKurtosis(4);
  feed(atLevel, kRest, 10.0);
  EXPECT_EQ(atLevel.Kurtosis, 6.0);
  EXPECT_TRUE(atLevel.Events.empty());

  Detector above = beforeKurtosis(3);
  feed(above, kRest, 10.0);
  EXPECT_GT(above.Kurtosis, 6.0);
  ASSERT_EQ(above.Events.size(), 1u);
  EXPECT_EQ(above.Events.back().Sources, std::vector<std::string>{"KURTOSIS"});
  EXPECT_EQ(above.Events.back().Severity, "MICRO_VIB");
}

// A detector about to run its first peak test over 59 values, the last of them
// the magnitude 0 of a repeated sample. The window has median m and MAD 1, so
// sigma is 1.4826 and the current value sits m / sigma deviations away.
Detector beforePeakTest(double m) {
  Detector d;
  d.SampleCount = 59;
  d.hpReady = true;
  d.hpPrevRaw = {kRest.X, kRest.Y, kRest.Z};
  for (int i = 0; i < 20; ++i) d.peakBuf.Push(m - 1);
  for (int i = 0; i < 10; ++i) d.peakBuf.Push(m);
  for (int i = 0; i < 28; ++i) d.peakBuf.Push(m + 1);
  return d;
}

TEST(Detector, DeviationOfExactlyTwoSigmaDoesNotFire) {
  const double sigma = 1.4826;
  Detector atLevel = beforePeakTest(2 * sigma);
  feed(atLevel, kRest, 10.0);
  ASSERT_EQ(atLevel.MADSigma, sigma);
  EXPECT_TRUE(atLevel.Events.empty());

  Detector above = beforePeakTest(std::nextafter(2 * sigma, 10.0));
  feed(above, kRest, 10.0);
  ASSERT_EQ(above.MADSigma, sigma);
  ASSERT_EQ(above.Events.size(), 1u);
  EXPECT_EQ(above.Events.back().Sources, std::vector<std::string>{"PEAK"});
}

// ---- classify ------------------------------------------------------------

TEST(Classify, FirstMatchingRowGivesTheSeverity) {
  struct Row {
    std::vector<std::string_view> sources;
    double amp;
    const char* severity;
  };
  const double above002 = std::nextafter(0.02, 1.0);
  const Row rows[] = {
      {{"STA/LTA", "CUSUM", "PEAK"}, above002, "CHOC_MOYEN"},
      {{"STA/LTA", "CUSUM", "KURTOSIS"}, 0.5, "CHOC_MOYEN"},
      {{"STA/LTA", "CUSUM", "PEAK"}, 0.02, "MICRO_CHOC"},  // 0.02 itself is not above the level
      // Repeats count once: five detections from two tests are not three sources.
      {{"STA/LTA", "STA/LTA", "STA/LTA", "CUSUM", "CUSUM"}, 0.5, "VIBRATION"},
      {{"PEAK"}, std::nextafter(0.005, 1.0), "MICRO_CHOC"},
      {{"PEAK"}, 0.005, "VIB_LEGERE"},
      {{"PEAK", "KURTOSIS"}, 0.5, "MICRO_CHOC"},
      {{"CUSUM"}, std::nextafter(0.003, 1.0), "VIBRATION"},
      {{"STA/LTA"}, 0.003, "VIB_LEGERE"},
      {{"KURTOSIS"}, 0.5, "VIB_LEGERE"},  // kurtosis alone never makes a vibration
      {{"KURTOSIS"}, std::nextafter(0.001, 1.0), "VIB_LEGERE"},
      {{"KURTOSIS"}, 0.001, "MICRO_VIB"},
      {{"STA/LTA"}, 0.0, "MICRO_VIB"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.sources.size() << " detections, amp " << r.amp);
    Detector d;
    std::vector<detection> dets;
    for (auto s : r.sources) dets.push_back({s});
    d.classify(dets, 1234.5, r.amp);
    ASSERT_EQ(d.Events.size(), 1u);
    const Event& e = d.Events.back();
    EXPECT_EQ(e.Severity, r.severity);
    EXPECT_EQ(e.Amplitude, r.amp);
    EXPECT_EQ(e.Time, (Instant{1234, 500'000'000}));
    std::vector<std::string> distinct(r.sources.begin(), r.sources.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(sorted(e.Sources), distinct);
    EXPECT_TRUE(e.Bands.empty());
  }
}

TEST(Classify, EachSeverityHasItsSymbolAndLabel) {
  struct Row {
    std::vector<std::string_view> sources;
    double amp;
    const char* severity;
    const char* symbol;
    const char* label;
  };
  const Row rows[] = {
      {{"STA/LTA", "CUSUM", "PEAK"}, 1.0, "CHOC_MOYEN", "\u25B2", "shock"},
      {{"PEAK"}, 1.0, "MICRO_CHOC", "\u25B3", "micro-choc"},
      {{"CUSUM"}, 1.0, "VIBRATION", "\u25CF", "vibration"},
      {{"KURTOSIS"}, 1.0, "VIB_LEGERE", "\u25CB", "light-vib"},
      {{"KURTOSIS"}, 0.0, "MICRO_VIB", "\u00B7", "micro-vib"},
  };
  for (const Row& r : rows) {
    Detector d;
    std::vector<detection> dets;
    for (auto s : r.sources) dets.push_back({s});
    d.classify(dets, 1.0, r.amp);
    const Event& e = d.Events.back();
    EXPECT_EQ(e.Severity, r.severity);
    EXPECT_EQ(e.Symbol, r.symbol);
    EXPECT_EQ(e.Label, r.label);
  }
}

TEST(Classify, FiveHundredAndFirstEventDropsTheOldest) {
  Detector d;
  const detection cusum[] = {{kSourceCusum}};
  for (int i = 1; i <= 501; ++i) d.classify(cusum, static_cast<double>(i), 0.01);
  ASSERT_EQ(d.Events.size(), 500u);
  for (std::size_t i = 0; i < d.Events.size(); ++i) {
    ASSERT_EQ(d.Events[i].Time, (Instant{static_cast<int64_t>(i) + 2, 0}));
  }
}

// ---- Schedule of the periodic steps --------------------------------------

TEST(Detector, PeriodicStepsRunOnTheirSampleNumbers) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> noise(0.0, 0.002);
  auto d = New();
  std::vector<double> mags;
  for (int64_t n = 1; n <= 320; ++n) {
    SCOPED_TRACE(n);
    const double kurtBefore = d->Kurtosis;
    const double rmsBefore = d->RMS;
    const double mag = d->Process(noise(rng), noise(rng), -1.0 + noise(rng), timeOf(n));
    if (n > 1) mags.push_back(mag);

    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_EQ(d->STALTARings[i].Len(), std::min<int64_t>((n - 1) / 3, 30));
      if (n >= 4 && n % 3 == 1) {
        EXPECT_EQ(d->STALTARings[i].Slice().back(), d->STALTALatest[i]);
      }
    }
    ASSERT_EQ(d->RMSTrend.Len(), (n - 1) / 10);
    if (n >= 11 && n % 10 == 1) {
      // RMS over the newest 100 magnitudes at most, oldest first.
      const std::size_t from = mags.size() > 100 ? mags.size() - 100 : 0;
      double s = 0;
      for (std::size_t i = from; i < mags.size(); ++i) s += mags[i] * mags[i];
      EXPECT_EQ(d->RMSTrend.Slice().back(), std::sqrt(s / static_cast<double>(mags.size() - from)));
    }
    const bool kurtosisDue = n >= 51 && n % 10 == 1;
    EXPECT_EQ(d->Kurtosis != kurtBefore, kurtosisDue);
    const bool peakDue = n >= 60 && n % 10 == 0;
    EXPECT_EQ(d->RMS != rmsBefore, peakDue);
  }
  EXPECT_EQ(d->Waveform.Len(), 320);
  EXPECT_EQ(d->WaveformXYZ.Len(), 319);
}

// ---- Orientation ---------------------------------------------------------

double predictedGravity(const std::array<double, 4>& q, int axis) {
  const double qw = q[0], qx = q[1], qy = q[2], qz = q[3];
  switch (axis) {
    case 0:
      return 2 * (qx * qz - qw * qy);
    case 1:
      return 2 * (qw * qx + qy * qz);
    default:
      return qw * qw - qx * qx - qy * qy + qz * qz;
  }
}

TEST(Orientation, FirstSampleAboveThresholdSetsAttitudeFromPitchAndRoll) {
  struct Row {
    Vec3 a;
    std::array<double, 4> q;
  };
  const double p = 0.3;
  const Row rows[] = {
      {{0, 0, -1}, {1, 0, 0, 0}},
      {{-std::sin(p), 0, -std::cos(p)}, {std::cos(p / 2), 0, std::sin(p / 2), 0}},        // pitch
      {{0, std::sin(p), -std::cos(p)}, {std::cos(p / 2), std::sin(p / 2), 0, 0}},         // roll
      {{0, 2 * std::sin(p), -2 * std::cos(p)}, {std::cos(p / 2), std::sin(p / 2), 0, 0}},  // scale-free
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.a.X << "," << r.a.Y << "," << r.a.Z);
    Detector d;
    d.updateOrientation(0.1, 0.1, -0.2);  // |a| < 0.3 g says nothing about gravity
    EXPECT_FALSE(d.orientInit);
    EXPECT_EQ(d.Q, (std::array<double, 4>{1, 0, 0, 0}));
    d.updateOrientation(r.a.X, r.a.Y, r.a.Z);
    EXPECT_TRUE(d.orientInit);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(d.Q[k], r.q[k], 1e-15) << k;
    EXPECT_EQ(d.mahonyErrI, (std::array<double, 3>{}));
  }
}

TEST(Orientation, FeedbackSettlesWithPredictedGravityOpposingTheReading) {
  Detector d;
  feed(d, kRest);
  const double ax = 0.5, ay = 0.2, az = -0.8;
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  for (int i = 0; i < 20000; ++i) d.updateOrientation(ax, ay, az);
  const double norm = std::sqrt(d.Q[0] * d.Q[0] + d.Q[1] * d.Q[1] + d.Q[2] * d.Q[2] + d.Q[3] * d.Q[3]);
  EXPECT_NEAR(norm, 1.0, 1e-12);
  EXPECT_NEAR(predictedGravity(d.Q, 0), -ax / n, 1e-3);
  EXPECT_NEAR(predictedGravity(d.Q, 1), -ay / n, 1e-3);
  EXPECT_NEAR(predictedGravity(d.Q, 2), -az / n, 1e-3);
}

}  // namespace
}  // namespace detector
