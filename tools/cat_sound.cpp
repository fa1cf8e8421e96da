// Synthesises the cat's startled meow and writes it as a 16-bit mono WAV.
// Run by hand after changing the voice; the WAV it writes is committed.
//
//   cat-sound <resources-dir>
//
// A source-filter voice: a harmonic-rich source whose pitch jumps up and falls
// away, through three resonators that glide from an "e" through "a" to "ow".
// Everything is seeded, so the same build writes the same bytes.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr double kTau = 2.0 * std::numbers::pi;
constexpr int kRate = 44100;
constexpr double kDuration = 0.5;     // seconds
constexpr double kPeak = 0.70794578;  // -3 dBFS

double smoothstep(double x) {
  x = std::clamp(x, 0.0, 1.0);
  return x * x * (3 - 2 * x);
}
double mix(double a, double b, double t) { return a + (b - a) * t; }

// A small fixed generator rather than <random>'s distributions, whose output may
// differ between standard libraries.
class Noise {
 public:
  double uniform() {  // in [-1, 1)
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state_ >> 11) / 4503599627370496.0 - 1.0;
  }

 private:
  std::uint64_t state_ = 0x7ab1c4a7u;
};

// Slowly wandering value in about [-1, 1]: noise through two one-pole low-passes.
class Drift {
 public:
  explicit Drift(double hz) : k_(1 - std::exp(-kTau * hz / kRate)) {}
  double next(Noise& n) {
    a_ += k_ * (n.uniform() * 6 - a_);
    b_ += k_ * (a_ - b_);
    return b_;
  }

 private:
  double k_, a_ = 0, b_ = 0;
};

// Band-pass resonator with unity gain at its centre. Centre and width may change
// every sample, which is how the vowel glides; a parallel bank of these keeps the
// upper formants bright where a cascade of low-passes would muffle them.
class Resonator {
 public:
  double step(double x, double centre, double bandwidth) {
    const double w = kTau * centre / kRate;
    const double alpha = std::sin(w) * bandwidth / (2 * centre);
    const double a0 = 1 + alpha;
    const double y = (alpha * x - alpha * x2_ + 2 * std::cos(w) * y1_ - (1 - alpha) * y2_) / a0;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// Vowel targets (formant centres and bandwidths in Hz) for a small animal's short
// vocal tract: higher than a person's.
struct Vowel {
  std::array<double, 3> f, bw;
};
constexpr Vowel kE{{900, 2700, 4300}, {180, 260, 380}};
constexpr Vowel kA{{1350, 2050, 4000}, {200, 240, 360}};
constexpr Vowel kOw{{850, 1250, 3400}, {170, 210, 340}};
// Formant levels in the parallel bank, and how much of the bare source leaks past it.
constexpr std::array<double, 3> kFormantGain{1.0, 0.75, 0.4};
constexpr double kDirect = 0.07;

Vowel vowelAt(double u) {
  // "e" briefly, open to "a" at the loudest point, close to "ow" as the pitch falls.
  const double toA = smoothstep((u - 0.04) / 0.22);
  const double toOw = smoothstep((u - 0.42) / 0.45);
  Vowel v;
  for (int i = 0; i < 3; ++i) {
    v.f[i] = mix(mix(kE.f[i], kA.f[i], toA), kOw.f[i], toOw);
    v.bw[i] = mix(mix(kE.bw[i], kA.bw[i], toA), kOw.bw[i], toOw);
  }
  return v;
}

// Pitch: a quick jump from 560 Hz to about 900 Hz (the fright), then an arched fall
// to about 500 Hz.
double pitchAt(double u) {
  const double rise = smoothstep(u / 0.12);
  const double fall = std::pow(smoothstep((u - 0.12) / 0.88), 0.8);
  return 560 + 340 * rise - 400 * fall;
}

std::vector<double> synthesise() {
  const int n = static_cast<int>(kDuration * kRate);
  std::vector<double> out(n);
  Noise noise;
  Drift jitter(18), shimmer(25);
  std::array<Resonator, 3> tract;
  Resonator breathTone;
  double phase = 0;
  double hp = 0, prevIn = 0;
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double u = t / kDuration;
    const double vibrato = 1 + 0.018 * std::sin(kTau * 7.0 * t) * smoothstep((u - 0.25) / 0.2);
    // Rougher at the onset, like a voice caught by surprise.
    const double rough = 0.01 + 0.025 * (1 - smoothstep(u / 0.14));
    const double f0 = pitchAt(u) * vibrato * (1 + rough * jitter.next(noise));
    phase = std::fmod(phase + kTau * f0 / kRate, kTau);

    // A glottal-like pulse train as a sum of harmonics whose level falls with their
    // number; the fall is gentler (a brighter, more strained voice) at the peak.
    const double loud = smoothstep(u / 0.12) * (1 - 0.55 * smoothstep((u - 0.35) / 0.65));
    const double tilt = mix(1.5, 1.05, loud);
    double source = 0;
    for (int k = 1; k * f0 < 11000; ++k) source += std::pow(k, -tilt) * std::sin(k * phase);
    source *= 1 + 0.08 * shimmer.next(noise);

    // Breath: more at the onset and as the voice trails off.
    const double breathy = 0.05 + 0.16 * (1 - smoothstep(u / 0.1)) + 0.1 * smoothstep((u - 0.7) / 0.3);
    const double hiss = breathTone.step(noise.uniform(), 5200, 3800) * 3;
    double x = source + breathy * (noise.uniform() * 0.7 + hiss);

    const Vowel v = vowelAt(u);
    double voiced = kDirect * x;
    for (int f = 0; f < 3; ++f) voiced += kFormantGain[f] * tract[f].step(x, v.f[f] * (0.97 + 0.06 * loud), v.bw[f]);
    x = voiced;

    // Breath noise brings some rumble; a gentle high-pass keeps it from eating headroom.
    hp = 0.995 * (hp + x - prevIn);
    prevIn = x;
    out[i] = hp;
  }

  // Envelope: a fast but smooth attack (no click), a swell, a gentle fade to zero.
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / (n - 1);
    const double attack = 0.5 - 0.5 * std::cos(std::numbers::pi * std::min(1.0, t * kDuration / 0.018));
    const double release = 0.5 - 0.5 * std::cos(std::numbers::pi * std::min(1.0, (1 - t) * kDuration / 0.16));
    const double swell = 0.8 + 0.2 * std::exp(-std::pow((t - 0.3) / 0.2, 2));
    out[i] *= attack * release * swell;
  }
  double peak = 0;
  for (double s : out) peak = std::max(peak, std::abs(s));
  for (double& s : out) s *= kPeak / peak;
  return out;
}

void put16(std::ofstream& f, std::uint16_t v) {
  const char b[2] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
  f.write(b, 2);
}
void put32(std::ofstream& f, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((v >> (8 * i)) & 0xff);
    f.write(&c, 1);
  }
}

bool writeWav(const fs::path& path, const std::vector<double>& samples) {
  std::ofstream f(path, std::ios::binary);
  if (!f) return false;
  const std::uint32_t dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  // Field by field, little-endian, so the bytes do not depend on the host.
  f.write("RIFF", 4);
  put32(f, 36 + dataBytes);
  f.write("WAVE", 4);
  f.write("fmt ", 4);
  put32(f, 16);
  put16(f, 1);  // integer PCM
  put16(f, 1);
  put32(f, kRate);
  put32(f, kRate * 2);
  put16(f, 2);
  put16(f, 16);
  f.write("data", 4);
  put32(f, dataBytes);
  for (double s : samples) {
    const long v = std::lround(std::clamp(s, -1.0, 1.0) * 32767);
    put16(f, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  }
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <app resources dir>\n", argv[0]);
    return 2;
  }
  const fs::path dir = fs::path(argv[1]) / "Characters" / "cat" / "audio";
  fs::create_directories(dir);
  const fs::path path = dir / "cat_reaction.wav";
  const std::vector<double> samples = synthesise();
  if (!writeWav(path, samples)) {
    std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
    return 1;
  }
  double peak = 0;
  for (double s : samples) peak = std::max(peak, std::abs(s));
  std::printf("%s: %.3f s, %d Hz mono 16-bit, peak %.2f dBFS, first %ld last %ld\n", path.string().c_str(),
              static_cast<double>(samples.size()) / kRate, kRate, 20 * std::log10(peak),
              std::lround(samples.front() * 32767), std::lround(samples.back() * 32767));
  return 0;
}
