// The daemon run as a program: how it starts, what it leaves behind and how it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "shm/ring.h"
#include "tests/support/process.h"

namespace {

using testing_support::Child;
using testing_support::Exit;

const std::string kRingPath = "/dev/shm/vib_detect_shm";

std::string command(double value) {
  return R"({"cmd":"setThreshold","value":)" + std::to_string(value) + "}";
}

std::string padded(std::string line, std::size_t bytes) {
  line.resize(bytes, ' ');
  return line;
}

void expectCleanExit(Child& c, const Exit& e) {
  EXPECT_FALSE(e.timedOut);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(c.out(), "");  // nothing but event messages, and there were none
}

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    std::filesystem::remove_all(kRingPath, ec);
    char tmpl[] = "/tmp/tumbix-daemon-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(kRingPath, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  // The daemon's sensor stand-in listens on a socket of this test's own and runs
  // without faults, whatever the caller's environment says.
  Child start(const char* exe, std::optional<std::string> input) {
    return Child::start(exe, std::move(input),
                        {"TUMBIX_SIM_SOCKET=" + (dir_ / "sim.sock").string(), "TUMBIX_SIM_FAULT="});
  }

  // Runs the probe build on fixed input and returns the threshold it reports at the end.
  std::string thresholdAfter(const std::string& input) {
    auto c = start(TUMBIX_CORE_PROBE, input);
    expectCleanExit(c, c.wait());
    return c.err();
  }

  std::filesystem::path dir_;
};

TEST_F(Daemon, EmptyInputEndsWithStatusZeroAndLeavesTheRingInPlace) {
  auto c = start(TUMBIX_CORE, std::string());
  expectCleanExit(c, c.wait());
  EXPECT_EQ(c.err(), "");

  struct stat st{};
  ASSERT_EQ(::stat(kRingPath.c_str(), &st), 0) << "the ring object must outlive the daemon";
  EXPECT_EQ(st.st_size, 96016);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Daemon, ClosingItsInputEndsTheDaemon) {
  auto c = start(TUMBIX_CORE, std::nullopt);
  c.write(command(0.05) + "\n");
  c.closeInput();
  expectCleanExit(c, c.wait());
  EXPECT_TRUE(std::filesystem::exists(kRingPath));
}

TEST_F(Daemon, StaleRingOfAnyContentIsReplacedByAZeroOne) {
  {
    std::ofstream stale(kRingPath, std::ios::binary);
    stale << std::string(123457, '\x7f');
  }
  ::chmod(kRingPath.c_str(), 0666);
  auto c = start(TUMBIX_CORE, std::string());
  expectCleanExit(c, c.wait());

  std::ifstream ring(kRingPath, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(ring)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), shm::SHMSize);
  // The sensor's first samples may have been stored before the daemon read the end of
  // its input, however soon that came: past them, the ring holds nothing but zeros.
  std::uint32_t index = 0;
  std::uint64_t total = 0;
  std::memcpy(&index, bytes.data() + shm::kIndexOffset, sizeof index);
  std::memcpy(&total, bytes.data() + shm::kTotalOffset, sizeof total);
  EXPECT_EQ(index, total % shm::RingCap);
  const std::size_t stored = std::min<std::uint64_t>(total, shm::RingCap) * shm::RingEntry;
  EXPECT_EQ(bytes.find_first_not_of('\0', shm::SHMHeader + stored), std::string::npos);
  EXPECT_EQ(bytes.compare(shm::kRestartsOffset, 4, std::string(4, '\0')), 0);
  struct stat st{};
  ASSERT_EQ(::stat(kRingPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Daemon, RingThatCannotBeCreatedIsOneErrorMessageAndStatusOne) {
  // A directory in the object's place can be neither removed nor opened as one.
  ASSERT_TRUE(std::filesystem::create_directory(kRingPath));
  auto c = start(TUMBIX_CORE, std::nullopt);  // input left open: it must not matter
  const Exit e = c.wait();
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(c.out(),
            R"({"type":"error","message":"accel shm init failed: shm_open vib_detect_shm: )"
            R"(shm_open(\"/vib_detect_shm\") returned -1"})" "\n");
  EXPECT_EQ(c.err(), "");
}

TEST_F(Daemon, MissingCLibraryEndsWithStatusTwoAndADiagnostic) {
  auto c = start(TUMBIX_CORE_MISSING_LIBC, std::string());
  const Exit e = c.wait();
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(c.out(), "");
  EXPECT_NE(c.err().find("dlopen libSystem: "), std::string::npos) << c.err();
  EXPECT_NE(c.err().find("libtumbix-no-such-c-library.so.6"), std::string::npos) << c.err();
}

TEST_F(Daemon, TerminationSignalEndsItByTheSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    auto c = start(TUMBIX_CORE, std::nullopt);
    c.signal(sig);
    const Exit e = c.wait();
    EXPECT_FALSE(e.exited) << sig;
    EXPECT_EQ(e.signal, sig);
  }
}

TEST_F(Daemon, ThresholdIsTwoHundredthsBeforeAnyCommand) {
  EXPECT_EQ(thresholdAfter(""), "threshold 0.02\n");
}

TEST_F(Daemon, LastCommandWithoutLineFeedIsAppliedBeforeTheEnd) {
  EXPECT_EQ(thresholdAfter(command(0.04) + "\n" + command(0.05)), "threshold 0.050000000000000003\n");
}

TEST_F(Daemon, CommandsApplyInOrderAndInvalidOnesAreSkipped) {
  EXPECT_EQ(thresholdAfter(command(0.5) + "\r\n" + command(0.25) + "\nnot json\n" +
                           R"({"cmd":"setThreshold","value":0})" + "\n" +
                           R"({"cmd":"setThreshold","value":1e300})" "\n" +
                           R"({"cmd":"setThreshold"})" "\n"),
            "threshold 1.0000000000000001e+300\n");
}

TEST_F(Daemon, LineOf65535BytesIsReadAndTheReaderGoesOn) {
  EXPECT_EQ(thresholdAfter(padded(command(0.25), 65535) + "\n" + command(0.5) + "\n"),
            "threshold 0.5\n");
  EXPECT_EQ(thresholdAfter(command(0.5) + "\n" + padded(command(0.25), 65535) + "\n"),
            "threshold 0.25\n");
}

TEST_F(Daemon, LineOf65536BytesEndsTheDaemonBeforeLaterCommands) {
  EXPECT_EQ(thresholdAfter(command(0.5) + "\n" + padded(command(0.25), 65536) + "\n" + command(0.75) + "\n"),
            "threshold 0.5\n");

  // Also while the input is still open: the long line alone ends it.
  auto c = start(TUMBIX_CORE, std::nullopt);
  c.write(std::string(65536, ' '));
  const Exit e = c.wait();
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
}

}  // namespace
