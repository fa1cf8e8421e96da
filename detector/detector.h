#pragma once

// Impact detector: turns a stream of three-axis accelerometer samples (g, about
// 100 per second) into a bounded list of events. Pure computation: no clock,
// no I/O, no locks; one thread owns a detector.
//
// Every result is meant to be reproducible bit for bit, so the arithmetic in
// detector.cpp keeps its order of operations, and the build disables
// floating-point contraction.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detector/ring.h"

namespace detector {

// A wall-clock instant, seconds and nanoseconds since the Unix epoch, with
// 0 <= nsec < 1e9. Instants order by (sec, nsec).
struct Instant {
  int64_t sec = 0;
  int64_t nsec = 0;

  // Whole seconds are the integer part of t; nanoseconds are the rest times
  // 1e9, truncated toward zero.
  static Instant FromSeconds(double t);
  // Earlier than any event time: a starting point for "newest seen so far".
  static constexpr Instant Zero() { return Instant{std::numeric_limits<int64_t>::min(), 0}; }

  auto operator<=>(const Instant&) const = default;
};

// Names of the four tests, as they appear in Event::Sources.
inline constexpr std::string_view kSourceStaLta = "STA/LTA";
inline constexpr std::string_view kSourceCusum = "CUSUM";
inline constexpr std::string_view kSourceKurtosis = "KURTOSIS";
inline constexpr std::string_view kSourcePeak = "PEAK";

// One test firing within one call of Process.
struct detection {
  std::string_view source;  // one of the kSource* names
};

struct Event {
  Instant Time;
  std::string Severity;  // CHOC_MOYEN, MICRO_CHOC, VIBRATION, VIB_LEGERE or MICRO_VIB
  std::string Symbol;    // one UTF-8 character standing for the severity
  std::string Label;
  double Amplitude = 0;  // high-pass-filtered magnitude, g, of the firing sample
  std::vector<std::string> Sources;  // each distinct source once, in no set order
  std::vector<std::string> Bands;    // always empty
};

inline constexpr std::size_t kMaxEvents = 500;

// Numeric routines. sum adds from the first element to the last.
double sum(std::span<const double> v);
std::vector<double> sortedCopy(std::span<const double> v);
// Ascending insertion sort; equal elements keep their order.
void sortFloat64s(std::span<double> v);

// Statistics of the peak test's window (median/MAD outlier test).
struct PeakStats {
  double median = 0;  // element n/2 of the sorted window: the upper middle for even n
  double sigma = 0;   // 1.4826 * MAD + 1e-30
  double rms = 0;
  double peak = 0;
  double crest = 0;
};

// Straight from the definition: sortedCopy and insertion sorts. b must not be empty.
PeakStats peakStatsSorted(std::span<const double> b);
// The same values from b and an ascending copy of it, without sorting the
// deviations: around the median they form two ascending runs, and the MAD is
// picked from those by binary search.
PeakStats peakStatsFromSorted(std::span<const double> b, std::span<const double> sorted);

// An ascending copy of a sliding window, kept up to date between calls by
// removing the values that left and inserting those that came, instead of
// sorting the whole window again. Any window that is not the previous one
// shifted by `pushed` values is sorted afresh, so the copy always matches the
// window it was last given.
class SortedWindow {
 public:
  // window: the current contents, oldest first; pushed: how many values were
  // pushed since the previous call. Returns false, and keeps no copy, when the
  // window holds a value that is not finite, which has no useful order.
  bool Update(std::span<const double> window, int64_t pushed);
  std::span<const double> sorted() const { return sorted_; }

 private:
  std::vector<double> last_;  // the window at the previous call
  std::vector<double> sorted_;
  bool valid_ = false;
};

// The detector state. Fields starting with a capital letter are published
// monitoring values; the others are internal. All of them are written only by
// Process, but stay public so that tests can set up exact situations.
class Detector {
 public:
  int64_t SampleCount = 0;
  int64_t FS = 100;  // assumed sample rate, Hz
  std::array<double, 3> LatestRaw{};
  double LatestMag = 0;  // gravity included

  // First-order high-pass filter, per axis.
  double hpAlpha = 0.95;
  std::array<double, 3> hpPrevRaw{};
  std::array<double, 3> hpPrevOut{};
  bool hpReady = false;

  RingFloat Waveform = NewRingFloat(500);
  RingVec3 WaveformXYZ = NewRingVec3(500);

  // Three STA/LTA energy detectors with hysteresis: exponential averages of
  // the squared magnitude over short and long spans.
  std::array<double, 3> sta{};
  std::array<double, 3> lta{1e-10, 1e-10, 1e-10};
  std::array<int64_t, 3> staN{3, 15, 50};
  std::array<int64_t, 3> ltaN{100, 500, 2000};
  std::array<double, 3> staLTAOn{3.0, 2.5, 2.0};
  std::array<double, 3> staLTAOff{1.5, 1.3, 1.2};
  std::array<bool, 3> STALTAActive{};
  std::array<double, 3> STALTALatest{1.0, 1.0, 1.0};
  std::array<RingFloat, 3> STALTARings{NewRingFloat(30), NewRingFloat(30), NewRingFloat(30)};

  // Two-sided CUSUM around a slow running mean of the magnitude.
  double cusumPos = 0;
  double cusumNeg = 0;
  double cusumMu = 0;
  double cusumK = 0.0005;
  double cusumH = 0.01;
  double CUSUMVal = 0;

  RingFloat kurtBuf = NewRingFloat(100);
  double Kurtosis = 3.0;

  RingFloat peakBuf = NewRingFloat(200);
  double Crest = 1.0;
  double RMS = 0;
  double Peak = 0;
  double MADSigma = 0;

  RingFloat RMSTrend = NewRingFloat(100);
  RingFloat rmsWindow = NewRingFloat(100);

  std::deque<Event> Events;  // oldest first, at most kMaxEvents
  double lastEvtT = 0;

  // Orientation estimate from gravity alone (no gyroscope): quaternion w, x, y, z.
  std::array<double, 4> Q{1, 0, 0, 0};
  double mahonyKP = 1.0;
  double mahonyKI = 0.05;
  std::array<double, 3> mahonyErrI{};
  bool orientInit = false;

  int64_t staDec = 0;
  int64_t kurtDec = 0;
  int64_t rmsDec = 0;

  // Takes one sample (g) and its time (seconds since the Unix epoch); appends
  // at most one event. Returns the filtered magnitude, 0 for the first sample.
  double Process(double ax, double ay, double az, double tNow);

  // Internal steps of Process, public for tests.
  void classify(std::span<const detection> dets, double t, double amp);
  void updateOrientation(double ax, double ay, double az);

 private:
  // Reused scratch space for the windowed tests, so that Process stops
  // allocating once the windows are full.
  std::vector<double> window_;
  // The peak window in ascending order, and SampleCount when it was updated.
  SortedWindow peakSorted_;
  int64_t peakSortedAt_ = 0;
};

// A detector in its initial state.
std::unique_ptr<Detector> New();

}  // namespace detector
