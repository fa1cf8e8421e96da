// The daemon with the sensor stand-in beside it: slaps in, hit lines out.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::Line;
namespace fs = std::filesystem;

// The amplitude of a hit line in the event writer's form: digits and points, then
// an optional exponent ("e", a sign, digits). Nullopt for any other line. Checked by
// hand: GCC 12 raises false uninitialised-use warnings inside <regex> with sanitizers.
std::optional<std::string> hitAmplitude(std::string_view text) {
  constexpr std::string_view kHead = R"({"type":"event","action":"hit","amplitude":)";
  if (!text.starts_with(kHead) || !text.ends_with('}')) return std::nullopt;
  const std::string_view number = text.substr(kHead.size(), text.size() - kHead.size() - 1);
  const auto only = [](std::string_view s, std::string_view chars) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) { return chars.find(c) != chars.npos; });
  };
  constexpr std::string_view kDigits = "0123456789";
  const std::size_t e = number.find('e');
  if (!only(number.substr(0, e), "0123456789.")) return std::nullopt;
  if (e != number.npos) {
    const std::string_view exponent = number.substr(e + 1);
    if (exponent.empty() || (exponent[0] != '-' && exponent[0] != '+') || !only(exponent.substr(1), kDigits)) {
      return std::nullopt;
    }
  }
  return std::string(number);
}

// Each test has its own control socket, in a directory of its own.
class SensorDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tumbix-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ / "sim.sock";
    std::error_code ec;
    fs::remove_all("/dev/shm/vib_detect_shm", ec);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> env(const std::string& fault = "") const {
    std::vector<std::string> e{"TUMBIX_SIM_SOCKET=" + socket_.string()};
    if (!fault.empty()) e.push_back("TUMBIX_SIM_FAULT=" + fault);
    return e;
  }

  Child start(const std::string& fault = "", const std::string& exe = TUMBIX_CORE) {
    return Child::start(exe, std::nullopt, env(fault), {.pipeOutput = true, .args = {}});
  }

  // The stand-in opens its control socket once the accelerometer is scheduled.
  void waitUntilSensing() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(socket_)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the sensor never started";
      std::this_thread::sleep_for(5ms);
    }
  }

  int slap(double peak) {
    auto s = Child::start(TUMBIX_SLAP, std::string(), env(), {.pipeOutput = false, .args = {std::to_string(peak)}});
    const auto e = s.wait();
    return e.exited ? e.code : -1;
  }

  fs::path dir_;
  fs::path socket_;
};

double amplitudeOf(const Line& line) {
  EXPECT_EQ(line.kind, Line::kLine);
  const auto amplitude = hitAmplitude(line.text);
  EXPECT_TRUE(amplitude.has_value()) << line.text;
  return amplitude ? std::stod(*amplitude) : 0;
}

TEST_F(SensorDaemon, SlapBecomesHitLinesThatEndWithItsRingDown) {
  auto d = start();
  waitUntilSensing();
  ASSERT_EQ(slap(0.5), 0);

  const Line first = d.readLine(5s);
  ASSERT_EQ(first.kind, Line::kLine) << "no hit after a slap";
  EXPECT_GE(amplitudeOf(first), 0.02);
  std::vector<Line> rest;
  for (Line l; (l = d.readLine(1500ms)).kind == Line::kLine;) rest.push_back(l);
  for (const Line& l : rest) {
    EXPECT_GE(amplitudeOf(l), 0.02);
    // An impact rings down in about 0.1 s. A slap among the very first samples the
    // detector sees primes its high-pass filter and then decays like a step, by 0.95
    // a sample: from 0.5 g to below 0.02 g within about 65 samples, half a second.
    // Nothing explains a hit a second later.
    EXPECT_LT(l.at - first.at, 1s) << l.text;
  }
  ::testing::Test::RecordProperty("hit_lines_per_slap", static_cast<int>(1 + rest.size()));

  d.closeInput();
  const auto e = d.wait();
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
}

TEST_F(SensorDaemon, NoiseAloneGivesNoHitIn30Seconds) {
  auto d = start();
  waitUntilSensing();
  const Line l = d.readLine(30s);
  EXPECT_EQ(l.kind, Line::kTimeout) << l.text;
}

TEST_F(SensorDaemon, HugeThresholdSilencesHits) {
  auto d = start();
  waitUntilSensing();
  d.write("{\"cmd\":\"setThreshold\",\"value\":1e300}\n");
  ASSERT_EQ(slap(0.5), 0);
  ASSERT_EQ(slap(4.0), 0);
  const Line l = d.readLine(1500ms);
  EXPECT_EQ(l.kind, Line::kTimeout) << l.text;
}

TEST_F(SensorDaemon, BrokenPipeEndsTheDaemonAtItsNextHit) {
  auto d = start();
  waitUntilSensing();
  d.closeOutput();
  ASSERT_EQ(slap(1.0), 0);
  const auto e = d.wait(10s);
  EXPECT_FALSE(e.timedOut);
  EXPECT_EQ(e.signal, SIGPIPE);
}

struct FailedStart {
  const char* fault;
  const char* line;
};

void PrintTo(const FailedStart& f, std::ostream* os) { *os << f.fault; }

class FailingLookup : public SensorDaemon, public ::testing::WithParamInterface<FailedStart> {};

TEST_P(FailingLookup, IsOneErrorMessageAndStatusOne) {
  auto d = start(GetParam().fault);
  const Line l = d.readLine(10s);
  EXPECT_EQ(l.text, GetParam().line);
  EXPECT_EQ(d.readLine(10s).kind, Line::kEnd);
  const auto e = d.wait();
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailingLookup,
    ::testing::Values(
        FailedStart{"drivers-lookup=0xE00002C7",
                    R"({"type":"error","message":"waking SPU drivers: IOServiceGetMatchingServices returned -536870201"})"},
        FailedStart{"devices-lookup=5",
                    R"({"type":"error","message":"registering HID devices: IOServiceGetMatchingServices returned 5"})"}));

struct Silent {
  const char* fault;
  bool scheduled;  // whether the accelerometer still gets as far as the run loop
};

void PrintTo(const Silent& s, std::ostream* os) { *os << s.fault; }

class SilentSensor : public SensorDaemon, public ::testing::WithParamInterface<Silent> {};

// Without a usable accelerometer the daemon runs on and reports nothing, until its
// input ends.
TEST_P(SilentSensor, RunsWithoutHitsUntilItsInputEnds) {
  auto d = start(GetParam().fault);
  if (GetParam().scheduled) {
    waitUntilSensing();
    ASSERT_EQ(slap(2.0), 0);
  }
  EXPECT_EQ(d.readLine(1500ms).kind, Line::kTimeout);
  d.closeInput();
  EXPECT_EQ(d.readLine(10s).kind, Line::kEnd);
  const auto e = d.wait();
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, SilentSensor,
                         ::testing::Values(Silent{"no-devices", false}, Silent{"open-fails", false},
                                           Silent{"report-length=21", true},
                                           Silent{"report-length=23", true}));

// A copy of the daemon in a directory of its own, with only some of its neighbours.
class Relocated : public SensorDaemon {
 protected:
  std::string place(const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path exe = dir_ / "tumbix-core";
    fs::copy_file(TUMBIX_CORE, exe);
    for (const auto& [from, name] : files) fs::copy_file(from, dir_ / name);
    return exe.string();
  }
};

TEST_F(Relocated, MissingStandInLibraryEndsWithStatusTwo) {
  auto d = Child::start(place({}), std::string(), env());
  const auto e = d.wait();
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(d.out(), "");
  EXPECT_NE(d.err().find("dlopen IOKit: "), std::string::npos) << d.err();
  EXPECT_FALSE(fs::exists("/dev/shm/vib_detect_shm")) << "nothing may happen before the binding";
}

TEST_F(Relocated, MissingFunctionEndsWithStatusTwoAndTheLoaderText) {
  auto d = Child::start(place({{SIM_COREFOUNDATION, "libsim-CoreFoundation.so"},
                               {EMPTY_IOKIT, "libsim-IOKit.so"}}),
                        std::string(), env());
  const auto e = d.wait();
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(d.out(), "");
  EXPECT_NE(d.err().find("IOServiceMatching"), std::string::npos) << d.err();
}

}  // namespace
