/*
 * Tests SignalModel noise for its statistics and its determinism per seed, the timing and
 * direction of impacts, and whether the daemon's detector tells noise alone from slaps. It also
 * tests Trace parsing and loading. largestFilteredMagnitude feeds the model to detector::New() at
 * the daemon's decimated rate. The noise and slap tests therefore both rest on the 0.02 level used
 * here.
 */
#include "sensor-sim/signal_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "detector/detector.h"
#include "sensor/decimation.h"

namespace tumbixsim {
namespace {

constexpr double kReportHz = 1000;  // the daemon asks for a report every millisecond
constexpr auto kDecimation = static_cast<int>(sensor::IMUDecimation);  // and keeps one in so many

double magnitude(const Acceleration& a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }

Acceleration minus(const Acceleration& a, const Acceleration& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

// The largest high-pass-filtered magnitude the daemon's detector sees in `seconds`
// of the model's signal, sampled the way the daemon samples it.
double largestFilteredMagnitude(const SignalModel& model, double seconds) {
  auto det = detector::New();
  double largest = 0;
  // For example, 30 s gives 30·1000/kDecimation samples, truncated, with sample i taken at
  // i·kDecimation/1000 s.
  const int samples = static_cast<int>(seconds * kReportHz / kDecimation);
  for (int i = 0; i < samples; ++i) {
    const double t = i * kDecimation / kReportHz;
    const Acceleration a = model.At(t);
    // The detector is given the model time shifted by a fixed offset as its timestamp.
    largest = std::max(largest, det->Process(a.x, a.y, a.z, 1.7e9 + t));
  }
  return largest;
}

TEST(SignalModel, LyingStillReadsGravityOnMinusZWithSmallNoise) {
  const SignalModel model(1);
  // 30 s at 1 kHz: 30000 samples per axis.
  const int n = 30 * static_cast<int>(kReportHz);
  double sum[3] = {}, sumSq[3] = {}, largest = 0;
  for (int i = 0; i < n; ++i) {
    const Acceleration a = model.At(i / kReportHz);
    // Adding 1 to z removes gravity, so all three values are noise alone.
    const double noise[3] = {a.x, a.y, a.z + 1};
    for (int k = 0; k < 3; ++k) {
      sum[k] += noise[k];
      sumSq[k] += noise[k] * noise[k];
      largest = std::max(largest, std::fabs(noise[k]));
    }
  }
  for (int k = 0; k < 3; ++k) {
    const double mean = sum[k] / n;
    // Population deviation from the running sums; the tolerance is 5% of 0.001 g.
    const double sigma = std::sqrt(sumSq[k] / n - mean * mean);
    EXPECT_NEAR(mean, 0, 1e-4) << "axis " << k;
    EXPECT_NEAR(sigma, SignalModel::kNoiseSigmaG, 0.05 * SignalModel::kNoiseSigmaG) << "axis " << k;
  }
  // Rejection in Gaussian caps every sample at 4·0.001 = 0.004 g.
  EXPECT_LE(largest, kNoiseCut * SignalModel::kNoiseSigmaG);
}

TEST(SignalModel, SameInstantReadsTheSameForTheSameSeed) {
  const SignalModel a(7), b(7), other(8);
  for (double t : {0.0, 0.001, 12.345}) {
    EXPECT_EQ(a.At(t).z, b.At(t).z);
    EXPECT_EQ(a.At(t).x, a.At(t).x);
    // A different seed must give different noise at the same instant.
    EXPECT_NE(a.At(t).x, other.At(t).x);
  }
}

class NoiseAlone : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(NoiseAlone, NeverReachesTheDetectorsHitLevel) {
  // Noise alone must stay under the same 0.02 that every Slap case must reach.
  EXPECT_LT(largestFilteredMagnitude(SignalModel(GetParam()), 30), 0.02);
}

INSTANTIATE_TEST_SUITE_P(Seeds, NoiseAlone, ::testing::Values(1u, 2u, 0xDEADBEEFu, 0x7A3B1C5D2E4F6011u));

TEST(SignalModel, ImpactPeaksAtTheGivenGMostlyOnZAndDiesAway) {
  constexpr double t0 = 2.0, peak = 3.0;
  const SignalModel still(5);
  SignalModel hit(5);
  hit.AddImpact(t0, peak);

  double largest = 0;
  int signChanges = 0;
  double previousZ = 0;
  // Steps of 10 µs from 50 ms before the impact to 1.2 s after it.
  for (double s = -0.05; s < 1.2; s += 1e-5) {
    // Both models share seed 5, so the noise cancels exactly and only the impact remains; before
    // t0 the difference must be exactly 0.
    const Acceleration d = minus(hit.At(t0 + s), still.At(t0 + s));
    const double m = magnitude(d);
    if (s < 0) {
      ASSERT_EQ(m, 0) << "before the impact, at " << s;
      continue;
    }
    largest = std::max(largest, m);
    // Once the ring is far below the rounding of -1 g, z no longer shows it at all.
    if (m > 1e-9) {
      // The direction puts about 0.960 of every deviation on z.
      EXPECT_GT(std::fabs(d.z) / m, 0.9) << "at " << s;
    }
    // A 45 Hz ring crosses zero about 9 times in the first 100 ms, hence the bounds of 5 to 15.
    if (s < 0.1 && d.z * previousZ < 0) ++signChanges;
    previousZ = d.z;
    if (s >= 0.2) {
      // At 0.2 s the envelope is about 1.195·exp(−0.2/0.03) ≈ 0.0015, well under 0.01.
      ASSERT_LT(m, 0.01 * peak) << "still ringing at " << s;
    }
  }
  // The 10 µs step lands close enough to the peak near 5.1 ms for a 0.1% tolerance.
  EXPECT_NEAR(largest, peak, 1e-3 * peak);
  // A ring of tens of hertz, not a single bump.
  EXPECT_GE(signChanges, 5);
  EXPECT_LE(signChanges, 15);
}

class Slap : public ::testing::TestWithParam<double> {};

TEST_P(Slap, IsAHitForTheDetector) {
  SignalModel model(3);
  model.AddImpact(10.0031, GetParam());
  EXPECT_GE(largestFilteredMagnitude(model, 12), 0.02);
}

// From a faint tap up to 16 g, the largest peak tumbix-slap accepts.
INSTANTIATE_TEST_SUITE_P(PeaksInG, Slap, ::testing::Values(0.05, 0.5, 16.0));

TEST(Trace, HoldsEachRowUntilTheNextAndTheLastForEver) {
  // Covers comment lines, blank lines, CRLF endings, tabs, leading spaces and a plus sign.
  std::istringstream text(
      "# recorded on a desk\n"
      "\n"
      "0 0 0 -1\r\n"
      "  0.5\t0.1 -0.2 -0.9\n"
      "   # a comment after spaces\n"
      "1.5 +2 1e-3 -1\n");
  auto trace = Trace::Parse(text, "desk.txt");
  ASSERT_TRUE(trace.ok()) << trace.error().message;

  const struct {
    double t, x, y, z;
  } cases[] = {{0, 0, 0, -1},           {0.4999, 0, 0, -1}, {0.5, 0.1, -0.2, -0.9},
               {1.49, 0.1, -0.2, -0.9}, {1.5, 2, 1e-3, -1}, {3600, 2, 1e-3, -1}};
  for (const auto& c : cases) {
    const Acceleration a = trace->At(c.t);
    EXPECT_EQ(a.x, c.x) << "t=" << c.t;
    EXPECT_EQ(a.y, c.y) << "t=" << c.t;
    EXPECT_EQ(a.z, c.z) << "t=" << c.t;
  }
}

TEST(Trace, ReplacesTheGeneratedSignalButNotTheImpacts) {
  std::istringstream text("0 0.25 0 -1\n");
  SignalModel model(1, *Trace::Parse(text, "flat.txt"));
  EXPECT_EQ(model.At(3).x, 0.25);
  // The recording replaces both gravity and noise.
  EXPECT_EQ(model.At(3).z, -1);  // no noise added to a recording
  model.AddImpact(3, 1);
  // 5 ms after the start the impact is near its peak, so z must move away from −1.
  EXPECT_NE(model.At(3.005).z, -1);
}

TEST(Trace, MalformedTextNamesTheFileAndTheLine) {
  const struct {
    const char* text;
    const char* error;  // the start of the message
  } cases[] = {
      {"0 0 0 -1\n1 0 0\n", "t.txt:2: expected four numbers"},
      {"0 0 0 -1 7\n", "t.txt:1: expected four numbers"},
      {"# header\n0 0 zero -1\n", "t.txt:2: \"zero\" is not a finite number"},
      {"0 0 0 nan\n", "t.txt:1: \"nan\" is not a finite number"},
      {"0 0 0 1e999\n", "t.txt:1: \"1e999\" is not a finite number"},
      {"0 0 0 -1,\n", "t.txt:1: \"-1,\" is not a finite number"},
      {"1 0 0 -1\n0.5 0 0 -1\n", "t.txt:2: time goes backwards"},
      {"-1 0 0 -1\n", "t.txt:1: negative time"},
      {"# nothing but a comment\n\n", "t.txt: no samples"},
  };
  for (const auto& c : cases) {
    std::istringstream text(c.text);
    const auto trace = Trace::Parse(text, "t.txt");
    ASSERT_FALSE(trace.ok()) << c.text;
    EXPECT_TRUE(trace.error().message.starts_with(c.error)) << trace.error().message;
  }
}

TEST(Trace, AFileThatCannotBeReadIsNamed) {
  const std::string dir = ::testing::TempDir();
  // Tries a missing file, whose name includes the pid so that it cannot already exist, and then a
  // directory.
  for (const std::string& path : {dir + "/no-such-trace-" + std::to_string(::getpid()) + ".txt", dir}) {
    const auto trace = Trace::Load(path);
    ASSERT_FALSE(trace.ok()) << path;
    EXPECT_TRUE(trace.error().message.starts_with(path + ":")) << trace.error().message;
  }
}

}  // namespace
}  // namespace tumbixsim
