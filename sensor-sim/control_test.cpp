#include "sensor-sim/control.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "sensor-sim/control_socket.h"

namespace tumbixsim {
namespace {

namespace fs = std::filesystem;

struct PathCase {
  const char* name;
  ControlEnv env;
  const char* socket;      // null: an error
  const char* privateDir;  // "" unless the fallback's own directory
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class SocketPlace : public ::testing::TestWithParam<PathCase> {};

TEST_P(SocketPlace, FollowsTheEnvironment) {
  const PathCase& c = GetParam();
  auto got = ResolveControlPath(c.env);
  if (!c.socket) {
    EXPECT_FALSE(got.ok()) << got->socket;
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->socket, c.socket);
  EXPECT_EQ(got->privateDir, c.privateDir);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SocketPlace,
    ::testing::Values(
        PathCase{"ExplicitSocketWins", {"/run/t/s.sock", "/run/user/7", "/var/tmp", 7}, "/run/t/s.sock", ""},
        PathCase{"RelativeSocketRefused", {"s.sock", "/run/user/7", "", 7}, nullptr, ""},
        PathCase{"SocketNamingADirectoryRefused", {"/run/t/", "", "", 7}, nullptr, ""},
        PathCase{"RuntimeDirectory", {"", "/run/user/7", "/var/tmp", 7}, "/run/user/7/tumbix-sim.sock", ""},
        PathCase{"RuntimeDirectoryWithSlashes", {"", "/run/user/7//", "", 7}, "/run/user/7/tumbix-sim.sock", ""},
        // A relative runtime directory is no runtime directory.
        PathCase{"RelativeRuntimeDirectoryIgnored",
                 {"", "run/user/7", "", 7},
                 "/tmp/tumbix-sim-7/sim.sock",
                 "/tmp/tumbix-sim-7"},
        PathCase{"TmpFallback", {"", "", "", 1000}, "/tmp/tumbix-sim-1000/sim.sock", "/tmp/tumbix-sim-1000"},
        PathCase{"TMPDIR", {"", "", "/var/tmp/", 7}, "/var/tmp/tumbix-sim-7/sim.sock", "/var/tmp/tumbix-sim-7"},
        PathCase{"RelativeTMPDIRIgnored", {"", "", "tmp", 7}, "/tmp/tumbix-sim-7/sim.sock", "/tmp/tumbix-sim-7"},
        PathCase{"SocketTooLong", {"/" + std::string(120, 'x'), "", "", 7}, nullptr, ""},
        PathCase{"RuntimePathTooLong", {"", "/" + std::string(100, 'r'), "", 7}, nullptr, ""}));

TEST(PeakG, AcceptsOnlyFiniteNumbersUpTo16) {
  for (const char* good : {"0.5", "16", "1e-3", "3"}) EXPECT_TRUE(ParsePeakG(good)) << good;
  for (const char* bad : {"", "0", "-1", "16.0001", "nan", "inf", "1e400", " 1", "1 ", "+1", "1g", "0x1p2"}) {
    EXPECT_FALSE(ParsePeakG(bad)) << bad;
  }
  EXPECT_EQ(ParseImpactMessage(ImpactMessage(0.5)), 0.5);
  EXPECT_EQ(ImpactMessage(0.1), "impact 0.1");
}

// Each test has its own owner-only directory, so tests may run side by side.
class ControlChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/tumbix-sim-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl.data())) << std::strerror(errno);
    dir_ = tmpl;
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }

  common::Result<std::unique_ptr<ControlSocket>> open(const ControlPath& path) {
    return ControlSocket::Open(path, ::getuid(), [this](double g) {
      std::lock_guard lock(mu_);
      impacts_.push_back(g);
      arrived_.notify_all();
    });
  }

  // Waits for `n` impacts; a generous limit only keeps a broken build from hanging.
  std::vector<double> impacts(std::size_t n) {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return impacts_.size() >= n; });
    return impacts_;
  }

  std::string dir_;
  std::string socket() const { return dir_ + "/sim.sock"; }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<double> impacts_;
};

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

void sendRaw(const std::string& path, std::string_view bytes, const ucred* as = nullptr) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_name = &addr;
  msg.msg_namelen = sizeof addr;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  if (as) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    std::memcpy(CMSG_DATA(c), as, sizeof *as);
  }
  EXPECT_EQ(::sendmsg(fd, &msg, 0), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
  ::close(fd);
}

TEST_F(ControlChannel, SocketAndItsFallbackDirectoryAreOwnerOnly) {
  const ControlPath path{dir_ + "/tumbix-sim-" + std::to_string(::getuid()) + "/sim.sock",
                         dir_ + "/tumbix-sim-" + std::to_string(::getuid())};
  auto control = open(path);
  ASSERT_TRUE(control.ok()) << control.error().message;

  const struct stat d = statOf(path.privateDir);
  EXPECT_TRUE(S_ISDIR(d.st_mode));
  EXPECT_EQ(d.st_mode & 0777, 0700u);
  EXPECT_EQ(d.st_uid, ::getuid());
  const struct stat s = statOf(path.socket);
  EXPECT_TRUE(S_ISSOCK(s.st_mode));
  EXPECT_EQ(s.st_mode & 0777, 0600u);

  control->reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path.socket))) << "a closed channel leaves no socket behind";
}

TEST_F(ControlChannel, RefusesPlacesOthersCouldReach) {
  const std::string open0755 = dir_ + "/shared";
  fs::create_directory(open0755);
  fs::permissions(open0755, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const std::string link = dir_ + "/link";
  fs::create_directory_symlink(dir_, link);

  const ControlPath cases[] = {
      {open0755 + "/sim.sock", ""},        // a socket in a directory open to others
      {open0755 + "/sim.sock", open0755},  // a fallback directory that someone made wide open
      {link + "/sim.sock", link},          // a fallback "directory" that is a link
  };
  for (const ControlPath& p : cases) {
    auto control = open(p);
    EXPECT_FALSE(control.ok()) << p.socket;
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.socket))) << p.socket;
  }
  EXPECT_EQ(statOf(open0755).st_mode & 0777, 0755u) << "left as found, not quietly tightened";
}

TEST_F(ControlChannel, ReplacesAStaleSocketButNothingElse) {
  {
    std::ofstream(socket()) << "precious";
    auto control = open({socket(), ""});
    ASSERT_FALSE(control.ok());
    EXPECT_NE(control.error().message.find("not a socket"), std::string::npos) << control.error().message;
    std::string kept;
    std::ifstream(socket()) >> kept;
    EXPECT_EQ(kept, "precious");
    fs::remove(socket());
  }
  {
    // What a process that died leaves behind: a socket file nobody reads.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(fd);

    auto control = open({socket(), ""});
    ASSERT_TRUE(control.ok()) << control.error().message;
    ASSERT_FALSE(SendImpact(socket(), 1.5));
    EXPECT_EQ(impacts(1), std::vector<double>{1.5});
  }
}

TEST_F(ControlChannel, HandsOnWellFormedImpactsAndDropsTheRest) {
  auto control = open({socket(), ""});
  ASSERT_TRUE(control.ok()) << control.error().message;
  for (const std::string& bad :
       std::vector<std::string>{"impact", "impact ", "impact 0", "impact -1", "impact 16.5", "impact nan", "impact inf",
                                "impact 1e400", "impact  1", "impact 1 ", "impact 1\n\n", "Impact 1", "slap 1",
                                "impact 1;impact 2", std::string("impact 1\0", 9), "impact " + std::string(200, '1')}) {
    sendRaw(socket(), bad);
  }
  sendRaw(socket(), "impact 0.25\n");
  // Blocking, like the sends above: with this many datagrams queued, a slow reader
  // may still have the queue full, and SendImpact would rightly refuse to wait.
  sendRaw(socket(), ImpactMessage(3));
  // Datagrams arrive in order, so by the time the last is in, every earlier one was judged.
  EXPECT_EQ(impacts(2), (std::vector<double>{0.25, 3}));
}

TEST_F(ControlChannel, IgnoresImpactsFromOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a privileged sender can speak as another user";
  auto control = open({socket(), ""});
  ASSERT_TRUE(control.ok()) << control.error().message;
  const ucred stranger{::getpid(), ::getuid() + 4321, ::getgid() + 4321};
  sendRaw(socket(), "impact 9", &stranger);
  ASSERT_FALSE(SendImpact(socket(), 2));
  EXPECT_EQ(impacts(1), std::vector<double>{2});
}

TEST_F(ControlChannel, SendingWithNobodyListeningSaysSo) {
  const auto err = SendImpact(socket(), 1);
  ASSERT_TRUE(err);
  EXPECT_NE(err->message.find("nothing listens at " + socket()), std::string::npos) << err->message;
}

}  // namespace
}  // namespace tumbixsim
