#include "detector/detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace detector {

namespace {

constexpr int64_t kKurtosisMinLen = 50;
constexpr int64_t kKurtosisEvery = 10;
constexpr double kKurtosisLevel = 6.0;
constexpr int64_t kPeakMinLen = 50;
constexpr int64_t kPeakEvery = 10;
constexpr double kPeakLevel = 2.0;
// Scales a median absolute deviation to a standard deviation for Gaussian noise.
constexpr double kMADToSigma = 1.4826;
// Events closer than this to the previous one are dropped.
constexpr double kMinEventGap = 0.01;
// Below this |a| (g) the sample says nothing reliable about gravity's direction.
constexpr double kOrientMinG = 0.3;

double sumOfSquares(std::span<const double> v) {
  double s = 0;
  for (double x : v) s += x * x;
  return s;
}

struct SeverityRow {
  const char* severity;
  const char* symbol;
  const char* label;
};

constexpr SeverityRow kChocMoyen{"CHOC_MOYEN", "\u25B2", "shock"};
constexpr SeverityRow kMicroChoc{"MICRO_CHOC", "\u25B3", "micro-choc"};
constexpr SeverityRow kVibration{"VIBRATION", "\u25CF", "vibration"};
constexpr SeverityRow kVibLegere{"VIB_LEGERE", "\u25CB", "light-vib"};
constexpr SeverityRow kMicroVib{"MICRO_VIB", "\u00B7", "micro-vib"};

}  // namespace

Instant Instant::FromSeconds(double t) {
  const double whole = std::trunc(t);
  Instant i{static_cast<int64_t>(whole), static_cast<int64_t>((t - whole) * 1e9)};
  // Keep 0 <= nsec < 1e9 so that instants compare field by field. Negative
  // times give a negative fraction; the product cannot reach 1e9 for any
  // double, but a full second would be carried if it did.
  if (i.nsec >= 1'000'000'000) {
    i.sec += 1;
    i.nsec -= 1'000'000'000;
  } else if (i.nsec < 0) {
    i.sec -= 1;
    i.nsec += 1'000'000'000;
  }
  return i;
}

double sum(std::span<const double> v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

std::vector<double> sortedCopy(std::span<const double> v) {
  std::vector<double> out(v.begin(), v.end());
  sortFloat64s(out);
  return out;
}

void sortFloat64s(std::span<double> v) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    const double x = v[i];
    std::size_t j = i;
    for (; j > 0 && v[j - 1] > x; --j) v[j] = v[j - 1];
    v[j] = x;
  }
}

namespace {

// The parts of the peak statistics that need no ordering: RMS and peak are
// taken over the window oldest first.
PeakStats finishPeakStats(std::span<const double> b, double median, double mad) {
  PeakStats s;
  s.median = median;
  s.sigma = kMADToSigma * mad + 1e-30;
  // One pass: the peak search hides in the latency of the ordered sum.
  double sq = 0;
  double peak = 0;
  for (double x : b) {
    sq += x * x;
    if (std::fabs(x) > peak) peak = std::fabs(x);
  }
  s.rms = std::sqrt(sq / static_cast<double>(b.size()));
  s.peak = peak;
  s.crest = s.peak / (s.rms + 1e-30);
  return s;
}

}  // namespace

PeakStats peakStatsSorted(std::span<const double> b) {
  const std::size_t mid = b.size() / 2;
  const double median = sortedCopy(b)[mid];
  std::vector<double> dev;
  dev.reserve(b.size());
  for (double x : b) dev.push_back(std::fabs(x - median));
  sortFloat64s(dev);
  return finishPeakStats(b, median, dev[mid]);
}

PeakStats peakStatsFromSorted(std::span<const double> b, std::span<const double> sorted) {
  // Below the median the deviations grow as the values fall, above it as they
  // rise (x - median is monotonic in x, and so is its rounding): two ascending
  // runs, A going down from index mid - 1 and B going up from mid. The MAD is
  // element k = mid of their merge, found by binary search on how many of the
  // first k + 1 elements come from A. Deviations are formed exactly as the
  // sort-based definition forms them, so the selected value is the same.
  const std::size_t n = sorted.size();
  const std::size_t mid = n / 2;
  const double median = sorted[mid];
  const auto A = [&](std::size_t i) { return std::fabs(sorted[mid - 1 - i] - median); };
  const auto B = [&](std::size_t j) { return std::fabs(sorted[mid + j] - median); };
  const std::size_t a = mid;
  const std::size_t bn = n - mid;
  const std::size_t k = mid;
  std::size_t lo = k + 1 > bn ? k + 1 - bn : 0;
  std::size_t hi = std::min(k + 1, a);
  // Smallest i for which A holds no element below the last one taken from B.
  while (lo < hi) {
    const std::size_t i = lo + (hi - lo) / 2;
    if (A(i) < B(k - i)) {
      lo = i + 1;
    } else {
      hi = i;
    }
  }
  // B always contributes: at most mid = k of the first k + 1 come from A.
  const std::size_t i = lo;
  const double lastOfB = B(k - i);
  const double mad = i > 0 ? std::max(A(i - 1), lastOfB) : lastOfB;
  return finishPeakStats(b, median, mad);
}

namespace {

// First position in ascending s whose element is not below x (upper == false)
// or is above x (upper == true). Branch-free: the window's values arrive in no
// predictable order, and a mispredicted branch per halving costs more than the
// conditional move. Inlined, the two searches of a replacement overlap.
template <bool upper>
std::size_t searchSorted(const std::vector<double>& s, double x) {
  if (s.empty()) return 0;
  const double* base = s.data();
  std::size_t len = s.size();
  while (len > 1) {
    const std::size_t half = len / 2;
    const bool before = upper ? !(x < base[half]) : base[half] < x;
    base += before ? half : 0;
    len -= half;
  }
  const bool before = upper ? !(x < *base) : *base < x;
  return static_cast<std::size_t>(base - s.data()) + (before ? 1 : 0);
}

// Replaces one element equal to `out` by `in`, moving only the elements
// between their two places instead of closing one gap and opening another.
void replaceSorted(std::vector<double>& s, double out, double in) {
  const std::size_t r = searchSorted<false>(s, out);
  const std::size_t q = searchSorted<true>(s, in);
  const auto at = [&](std::size_t i) { return s.begin() + static_cast<std::ptrdiff_t>(i); };
  if (q > r) {
    std::copy(at(r + 1), at(q), at(r));
    s[q - 1] = in;
  } else {
    std::copy_backward(at(q), at(r), at(r + 1));
    s[q] = in;
  }
}

}  // namespace

bool SortedWindow::Update(std::span<const double> window, int64_t pushed) {
  const std::size_t n = window.size();
  const std::size_t p = last_.size();
  const std::size_t added = static_cast<std::size_t>(pushed);
  // The window is the previous one with its `left` oldest values gone and
  // `added` new ones at the end; compared bit for bit, so that any other
  // change leads to a full sort.
  bool shifted = valid_ && pushed >= 0 && added <= n && p + added >= n;
  const std::size_t left = shifted ? p + added - n : 0;
  if (shifted) {
    shifted = std::memcmp(last_.data() + left, window.data(), (p - left) * sizeof(double)) == 0;
  }
  const std::span<const double> incoming = window.subspan(shifted ? n - added : 0);
  if (!std::all_of(incoming.begin(), incoming.end(), [](double x) { return std::isfinite(x); })) {
    valid_ = false;
    last_.clear();
    sorted_.clear();
    return false;
  }
  if (shifted) {
    const std::size_t paired = std::min(left, added);
    for (std::size_t i = 0; i < paired; ++i) replaceSorted(sorted_, last_[i], incoming[i]);
    for (std::size_t i = paired; i < left; ++i) {
      sorted_.erase(sorted_.begin() + static_cast<std::ptrdiff_t>(searchSorted<false>(sorted_, last_[i])));
    }
    for (std::size_t i = paired; i < added; ++i) {
      const double x = incoming[i];
      sorted_.insert(sorted_.begin() + static_cast<std::ptrdiff_t>(searchSorted<true>(sorted_, x)), x);
    }
  } else {
    sorted_.assign(window.begin(), window.end());
    std::sort(sorted_.begin(), sorted_.end());
  }
  last_.assign(window.begin(), window.end());
  valid_ = true;
  return true;
}

std::unique_ptr<Detector> New() { return std::make_unique<Detector>(); }

double Detector::Process(double ax, double ay, double az, double tNow) {
  SampleCount += 1;
  LatestRaw = {ax, ay, az};
  LatestMag = std::sqrt(ax * ax + ay * ay + az * az);
  updateOrientation(ax, ay, az);

  // The first sample only primes the filter: without a previous sample there
  // is no change to measure.
  if (!hpReady) {
    hpPrevRaw = {ax, ay, az};
    hpReady = true;
    Waveform.Push(0);
    return 0;
  }

  // High-pass filter removes gravity and slow tilts, leaving the shake.
  const std::array<double, 3> a{ax, ay, az};
  std::array<double, 3> h{};
  for (std::size_t k = 0; k < 3; ++k) h[k] = hpAlpha * (hpPrevOut[k] + a[k] - hpPrevRaw[k]);
  hpPrevRaw = a;
  hpPrevOut = h;
  const double mag = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
  Waveform.Push(mag);
  WaveformXYZ.Push3(h[0], h[1], h[2]);

  // RMS trend, for monitoring only.
  rmsWindow.Push(mag);
  rmsDec += 1;
  if (rmsDec >= std::max<int64_t>(FS / 10, 1)) {
    rmsDec = 0;
    rmsWindow.SliceInto(window_);
    if (!window_.empty()) {
      RMSTrend.Push(std::sqrt(sumOfSquares(window_) / static_cast<double>(window_.size())));
    }
  }

  // At most: STA/LTA three times, CUSUM twice, and KURTOSIS or PEAK.
  std::array<detection, 6> dets{};
  std::size_t nDets = 0;

  // STA/LTA: a burst of energy lifts the short average well above the long
  // one. Hysteresis makes each detector report once per burst.
  const double e = mag * mag;
  for (std::size_t i = 0; i < 3; ++i) {
    sta[i] += (e - sta[i]) / static_cast<double>(staN[i]);
    lta[i] += (e - lta[i]) / static_cast<double>(ltaN[i]);
    const double ratio = sta[i] / (lta[i] + 1e-30);
    STALTALatest[i] = ratio;
    if (ratio > staLTAOn[i] && !STALTAActive[i]) {
      STALTAActive[i] = true;
      dets[nDets++] = {kSourceStaLta};
    } else if (ratio < staLTAOff[i]) {
      STALTAActive[i] = false;
    }
  }

  staDec += 1;
  if (staDec >= std::max<int64_t>(FS / 30, 1)) {
    staDec = 0;
    for (std::size_t i = 0; i < 3; ++i) STALTARings[i].Push(STALTALatest[i]);
  }

  // CUSUM: a step in the magnitude away from its slow mean accumulates until
  // it crosses the decision level, in either direction.
  cusumMu += 0.0001 * (mag - cusumMu);
  cusumPos = std::max(0.0, cusumPos + mag - cusumMu - cusumK);
  cusumNeg = std::max(0.0, cusumNeg - mag + cusumMu - cusumK);
  CUSUMVal = std::max(cusumPos, cusumNeg);
  if (cusumPos > cusumH) {
    dets[nDets++] = {kSourceCusum};
    cusumPos = 0;
  }
  if (cusumNeg > cusumH) {
    dets[nDets++] = {kSourceCusum};
    cusumNeg = 0;
  }

  // Kurtosis: impulsive content gives heavy tails, well above the 3 of
  // Gaussian noise.
  kurtBuf.Push(mag);
  kurtDec += 1;
  if (kurtDec >= kKurtosisEvery && kurtBuf.Len() >= kKurtosisMinLen) {
    kurtDec = 0;
    kurtBuf.SliceInto(window_);
    const double n = static_cast<double>(window_.size());
    const double mu = sum(window_) / n;
    double s2 = 0;
    double s4 = 0;
    for (double x : window_) {
      const double d = x - mu;
      const double d2 = d * d;
      s2 += d2;
      s4 += d2 * d2;
    }
    const double m2 = s2 / n;
    const double m4 = s4 / n;
    Kurtosis = m4 / (m2 * m2 + 1e-30);
    if (Kurtosis > kKurtosisLevel) dets[nDets++] = {kSourceKurtosis};
  }

  // Peak test: the current magnitude against the window's median, in units of
  // a robust deviation that a single spike cannot inflate.
  peakBuf.Push(mag);
  if (peakBuf.Len() >= kPeakMinLen && SampleCount % kPeakEvery == 0) {
    peakBuf.SliceInto(window_);
    // Every call but the first pushes one value, so the window has moved by
    // the number of calls since the last update.
    const bool sortedOk = peakSorted_.Update(window_, SampleCount - peakSortedAt_);
    peakSortedAt_ = SampleCount;
    const PeakStats s =
        sortedOk ? peakStatsFromSorted(window_, peakSorted_.sorted()) : peakStatsSorted(window_);
    MADSigma = s.sigma;
    RMS = s.rms;
    Peak = s.peak;
    Crest = s.crest;
    if (std::fabs(mag - s.median) / s.sigma > kPeakLevel) dets[nDets++] = {kSourcePeak};
  }

  if (nDets > 0 && tNow - lastEvtT > kMinEventGap) {
    lastEvtT = tNow;
    classify(std::span<const detection>(dets.data(), nDets), tNow, mag);
  }
  return mag;
}

void Detector::classify(std::span<const detection> dets, double t, double amp) {
  // The distinct sources, in order of first appearance; there are only four.
  std::array<std::string_view, 4> names{};
  std::size_t n = 0;
  const auto has = [&](std::string_view s) {
    const auto end = names.begin() + static_cast<std::ptrdiff_t>(n);
    return std::find(names.begin(), end, s) != end;
  };
  for (const detection& d : dets) {
    if (!has(d.source) && n < names.size()) names[n++] = d.source;
  }

  const SeverityRow* row = &kMicroVib;
  if (n >= 3 && amp > 0.02) {
    row = &kChocMoyen;
  } else if (has(kSourcePeak) && amp > 0.005) {
    row = &kMicroChoc;
  } else if ((has(kSourceStaLta) || has(kSourceCusum)) && amp > 0.003) {
    row = &kVibration;
  } else if (amp > 0.001) {
    row = &kVibLegere;
  }

  Event ev;
  ev.Time = Instant::FromSeconds(t);
  ev.Severity = row->severity;
  ev.Symbol = row->symbol;
  ev.Label = row->label;
  ev.Amplitude = amp;
  ev.Sources.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(n));
  Events.push_back(std::move(ev));
  while (Events.size() > kMaxEvents) Events.pop_front();
}

void Detector::updateOrientation(double ax, double ay, double az) {
  const double norm = std::sqrt(ax * ax + ay * ay + az * az);
  if (norm < kOrientMinG) return;
  const double dt = 1.0 / static_cast<double>(FS);
  const double ux = ax / norm;
  const double uy = ay / norm;
  const double uz = az / norm;

  // The first usable sample sets the attitude from pitch and roll at once;
  // later samples only nudge it.
  if (!orientInit) {
    const double pitch = std::atan2(-ux, -uz);
    const double roll = std::atan2(uy, -uz);
    const double cp = std::cos(pitch / 2);
    const double sp = std::sin(pitch / 2);
    const double cr = std::cos(roll / 2);
    const double sr = std::sin(roll / 2);
    Q = {cr * cp, sr * cp, cr * sp, -sr * sp};
    orientInit = true;
    return;
  }

  // Proportional-integral feedback on the cross product of the predicted and
  // the measured gravity directions, which vanishes once they lie on one line
  // (the estimate settles with its prediction opposite the reading). With no
  // gyroscope the feedback is the only rotation rate.
  const double qw = Q[0];
  const double qx = Q[1];
  const double qy = Q[2];
  const double qz = Q[3];
  const double vx = 2 * (qx * qz - qw * qy);
  const double vy = 2 * (qw * qx + qy * qz);
  const double vz = qw * qw - qx * qx - qy * qy + qz * qz;
  const double ex = vy * uz - vz * uy;
  const double ey = vz * ux - vx * uz;
  const double ez = vx * uy - vy * ux;
  mahonyErrI[0] += dt * mahonyKI * ex;
  mahonyErrI[1] += dt * mahonyKI * ey;
  mahonyErrI[2] += dt * mahonyKI * ez;
  const double wx = mahonyKP * ex + mahonyErrI[0];
  const double wy = mahonyKP * ey + mahonyErrI[1];
  const double wz = mahonyKP * ez + mahonyErrI[2];
  const double half = dt / 2;
  double nw = qw + half * (-qx * wx - qy * wy - qz * wz);
  double nx = qx + half * (qw * wx + qy * wz - qz * wy);
  double ny = qy + half * (qw * wy - qx * wz + qz * wx);
  double nz = qz + half * (qw * wz + qx * wy - qy * wx);
  const double qn = std::sqrt(nw * nw + nx * nx + ny * ny + nz * nz);
  if (qn > 0) {
    nw /= qn;
    nx /= qn;
    ny /= qn;
    nz /= qn;
  }
  Q = {nw, nx, ny, nz};
}

}  // namespace detector
