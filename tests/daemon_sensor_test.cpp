// The daemon with the sensor stand-in beside it: slaps in, hit lines out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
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

  // Both always set, so that what the caller exported never reaches the stand-in.
  std::vector<std::string> env(const std::string& fault = "") const {
    return {"TUMBIX_SIM_SOCKET=" + socket_.string(), "TUMBIX_SIM_FAULT=" + fault};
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

// The daemon started where it cannot trust what it finds: another user's object under
// the ring's name, a standard descriptor left closed, a shared-memory mount too small
// for the ring. Each case has a mount namespace of its own with a fresh tmpfs on
// /dev/shm, and runs a copy of the daemon that any user may run.
constexpr uid_t kOtherUser = 12345;   // owns the object found under the ring's name
constexpr uid_t kDaemonUser = 23456;  // runs the daemon when there is such an object
const char kRingName[] = "vib_detect_shm";
const std::string kRingPath = std::string("/dev/shm/") + kRingName;

const char kNameTaken[] =
    R"({"type":"error","message":"accel shm init failed: shm_open vib_detect_shm: )"
    R"(shm_open(\"/vib_detect_shm\") returned -1"})";
const char kMountFull[] =
    R"({"type":"error","message":"accel shm init failed: ftruncate vib_detect_shm: no space left on device"})";

enum class Outcome {
  kFailsToStart,  // the error line alone, status 1
  kEndsAtOnce,    // status 0 without any input
  kTakesASlap,    // runs until its input ends; a slap on the way
};

struct Surroundings {
  const char* name;
  const char* shmOptions;  // the tmpfs's mount options
  mode_t foreignMode;      // 0: no object; else kOtherUser's, and the daemon runs as kDaemonUser
  int closedFd;            // -1: all three open
  const char* fault;       // TUMBIX_SIM_FAULT
  Outcome outcome;
  const char* errorLine;   // for kFailsToStart
};

void PrintTo(const Surroundings& s, std::ostream* os) { *os << s.name; }

class UntrustedSurroundings : public Relocated, public ::testing::WithParamInterface<Surroundings> {
 protected:
  void SetUp() override {
    Relocated::SetUp();
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root for a mount namespace and other users' ids; running as uid " << ::geteuid();
    }
    outerNs_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (outerNs_ < 0) GTEST_SKIP() << "cannot open /proc/self/ns/mnt: " << std::strerror(errno);
    if (::unshare(CLONE_NEWNS) != 0) {
      const int err = errno;
      ::close(outerNs_);
      outerNs_ = -1;
      GTEST_SKIP() << "unshare(CLONE_NEWNS): " << std::strerror(err);
    }
    // Private first, so that the new tmpfs does not show up in the namespace we came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "making / private: " << std::strerror(errno);
    }
    if (::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, GetParam().shmOptions) != 0) {
      GTEST_SKIP() << "mounting a tmpfs on /dev/shm: " << std::strerror(errno);
    }

    daemon_ = place({{SIM_IOKIT, "libsim-IOKit.so"}, {SIM_COREFOUNDATION, "libsim-CoreFoundation.so"}});
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // The stand-in takes its control socket only in a directory closed to others.
    fs::create_directory(dir_ / "control");
    fs::permissions(dir_ / "control", fs::perms::owner_all);
    socket_ = dir_ / "control" / "sim.sock";

    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_, 0) << std::strerror(errno);
    ASSERT_GE(::inotify_add_watch(inotify_, "/dev/shm", IN_ACCESS), 0) << std::strerror(errno);
  }

  void TearDown() override {
    if (inotify_ >= 0) ::close(inotify_);
    if (outerNs_ >= 0) {
      EXPECT_EQ(::setns(outerNs_, CLONE_NEWNS), 0) << "back to the outer namespace: " << std::strerror(errno);
      ::close(outerNs_);
    }
    Relocated::TearDown();
  }

  // An object under the ring's name, as its owner kOtherUser left it.
  void plantForeignObject(mode_t mode) {
    foreign_.resize(4096);
    for (std::size_t i = 0; i < foreign_.size(); ++i) foreign_[i] = static_cast<char>('A' + i % 26);
    const int fd = ::open(kRingPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, foreign_.data(), foreign_.size()), static_cast<ssize_t>(foreign_.size()));
    ASSERT_EQ(::fchown(fd, kOtherUser, kOtherUser), 0) << std::strerror(errno);
    ASSERT_EQ(::fchmod(fd, mode), 0) << std::strerror(errno);  // past the umask
    ::close(fd);
  }

  // The ring's total as last stored, read through a mapping: a read() of the object
  // would count as the daemon reading it (ringWasRead).
  std::uint64_t ringTotal() {
    const int fd = ::open(kRingPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    void* m = ::mmap(nullptr, 16, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (m == MAP_FAILED) return 0;
    std::uint64_t total;
    std::memcpy(&total, static_cast<const char*>(m) + 4, sizeof total);
    ::munmap(m, 16);
    return total;
  }

  // Any read() of the object since the mount, by anyone. The daemon only maps its ring,
  // so a read means the ring stood in for standard input.
  bool ringWasRead() {
    alignas(inotify_event) char buf[4096];
    bool read = false;
    ssize_t n;
    while ((n = ::read(inotify_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        if ((ev->mask & IN_ACCESS) && ev->len > 0 && std::strcmp(ev->name, kRingName) == 0) read = true;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return read;
  }

  std::string daemon_;
  std::string foreign_;
  int outerNs_ = -1;
  int inotify_ = -1;
};

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class T>
T littleEndianAt(const std::string& bytes, std::size_t offset) {
  T v{};
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

TEST_P(UntrustedSurroundings, DaemonKeepsToARingOfItsOwnAndWritesNothingIntoIt) {
  const Surroundings& s = GetParam();
  if (s.foreignMode) {
    ASSERT_NO_FATAL_FAILURE(plantForeignObject(s.foreignMode));
  }
  const bool slapped = s.outcome == Outcome::kTakesASlap;
  testing_support::Options options{.pipeOutput = slapped && s.closedFd != 1, .args = {}, .closed = {}, .user = {}};
  if (s.closedFd >= 0) options.closed = {s.closedFd};
  if (s.foreignMode) options.user = kDaemonUser;
  auto d = Child::start(daemon_, slapped ? std::nullopt : std::optional<std::string>(""), env(s.fault), options);

  if (slapped) {
    waitUntilSensing();
    const std::uint64_t before = ringTotal();
    ASSERT_EQ(slap(1.0), 0);
    if (options.pipeOutput) {
      const Line l = d.readLine(5s);
      ASSERT_EQ(l.kind, Line::kLine) << "no hit after a slap";
      EXPECT_TRUE(hitAmplitude(l.text).has_value()) << l.text;
    } else {
      // No hit line to wait for: two seconds of samples (125 a second) are far more
      // than the detection loop needs to take the slap in and write its hits.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (ringTotal() < before + 250) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the ring stopped filling";
        std::this_thread::sleep_for(10ms);
      }
    }
    d.closeInput();
  }

  const auto e = d.wait(10s);
  EXPECT_FALSE(e.timedOut);
  EXPECT_TRUE(e.exited) << "ended by signal " << e.signal;
  EXPECT_EQ(e.code, s.outcome == Outcome::kFailsToStart ? 1 : 0);
  if (s.outcome == Outcome::kFailsToStart) {
    EXPECT_EQ(d.out(), std::string(s.errorLine) + "\n");
    EXPECT_EQ(d.err(), "");
  } else if (s.outcome == Outcome::kEndsAtOnce) {
    EXPECT_EQ(d.out(), "");
  }

  EXPECT_FALSE(ringWasRead()) << "the ring was read as if it were standard input";
  const std::string object = contentsOf(kRingPath);
  if (s.foreignMode) {
    struct stat st{};
    ASSERT_EQ(::stat(kRingPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUser);
    EXPECT_EQ(st.st_mode & 07777, s.foreignMode);
    EXPECT_TRUE(object == foreign_) << "the other user's object was changed";
  }
  if (s.outcome != Outcome::kFailsToStart) {
    ASSERT_EQ(object.size(), 96016u);
    const auto index = littleEndianAt<std::uint32_t>(object, 0);
    const auto total = littleEndianAt<std::uint64_t>(object, 4);
    EXPECT_EQ(index, total % 8000) << "total " << total;
    EXPECT_EQ(littleEndianAt<std::uint32_t>(object, 12), 0u) << "restart count";
    if (slapped) {
      EXPECT_GT(total, 0u);
    }
    for (const char* text : {"\"type\"", "\"amplitude\"", "tumbix-sim"}) {
      EXPECT_EQ(object.find(text), std::string::npos) << text << " written into the ring";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Start, UntrustedSurroundings,
    ::testing::Values(
        Surroundings{"OtherUsersObjectOpenToAll", "mode=1777", 0666, -1, "", Outcome::kFailsToStart, kNameTaken},
        Surroundings{"OtherUsersPrivateObject", "mode=1777", 0600, -1, "", Outcome::kFailsToStart, kNameTaken},
        Surroundings{"StandardOutputClosed", "mode=1777", 0, 1, "", Outcome::kTakesASlap, nullptr},
        Surroundings{"StandardErrorClosedWithStandInDiagnostics", "mode=1777", 0, 2, "bogus",
                     Outcome::kTakesASlap, nullptr},
        Surroundings{"StandardInputClosed", "mode=1777", 0, 0, "", Outcome::kEndsAtOnce, nullptr},
        Surroundings{"ShmMountOf64KiB", "size=64k,mode=1777", 0, -1, "", Outcome::kFailsToStart, kMountFull}),
    [](const ::testing::TestParamInfo<Surroundings>& p) { return std::string(p.param.name); });

}  // namespace
