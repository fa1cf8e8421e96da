#include "app/daemon/ipc_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/platform/diagnostics.h"
#include "app/platform/manual_main_queue.h"

namespace tumbix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Captures the diagnostic lines and the delivered events of one client.
class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    setDiagnosticSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    char tmpl[] = "/tmp/tumbix-client-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    client_.reset();
    setDiagnosticSink({});
    for (const char* name : {"TUMBIX_FAKE_SCRIPT", "TUMBIX_FAKE_EXIT", "TUMBIX_FAKE_STDIN_COPY", "TUMBIX_SIM_SOCKET",
                             "TUMBIX_FAKE_SURVIVE_TERM"}) {
      ::unsetenv(name);
    }
    fs::remove_all(dir_);
  }

  std::shared_ptr<IpcClient> make(const fs::path& resources) {
    client_ = IpcClient::create(queue_, Bundle(resources));
    client_->onEventReceived = [this](const InboundEvent& e) { events_.push_back(e); };
    return client_;
  }

  // A bundle whose "tumbix-core" is the scripted fake, writing these chunks.
  std::shared_ptr<IpcClient> withFake(const std::vector<std::string>& chunks, bool exitAfterOutput,
                                      const char* exitMode = "after-output") {
    fs::create_directories(dir_ / "Resources");
    fs::create_symlink(FAKE_DAEMON, dir_ / "Resources" / "tumbix-core");
    std::ofstream script(dir_ / "script", std::ios::binary);
    for (const auto& c : chunks) script << c.size() << '\n' << c;
    script.close();
    ::setenv("TUMBIX_FAKE_SCRIPT", (dir_ / "script").c_str(), 1);
    ::setenv("TUMBIX_FAKE_STDIN_COPY", (dir_ / "stdin").c_str(), 1);
    if (exitAfterOutput) ::setenv("TUMBIX_FAKE_EXIT", exitMode, 1);
    return make(dir_ / "Resources");
  }

  // Runs the main queue until `count` more tasks have run or 10 s have passed.
  void runMain(std::size_t count) {
    std::size_t ran = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ran < count && std::chrono::steady_clock::now() < deadline) {
      queue_.waitForPosts(1, 100ms);
      ran += queue_.runPending();
    }
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  ManualMainQueue queue_;
  std::shared_ptr<IpcClient> client_;
  std::vector<InboundEvent> events_;
  fs::path dir_;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The state letter of a process in /proc, or 0 once it is gone.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto end = stat.rfind(')');  // the name in parentheses may hold anything
  return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// This process's children that have ended without being waited for.
std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> zombies;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream rest(stat.substr(end + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state == 'Z' && parent == ::getpid()) zombies.push_back(std::stoi(name));
  }
  return zombies;
}

// Among this process's children that have ended without being waited for. (Other
// cases run in the same process may leave children of their own.)
bool isZombieChild(pid_t pid) {
  const auto zombies = zombieChildren();
  return std::find(zombies.begin(), zombies.end(), pid) != zombies.end();
}

// Waits, within a generous limit, until a killed child has become a zombie.
bool becomesZombie(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (processState(pid) != 'Z') {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

const std::string kHit = R"({"type":"event","action":"hit","amplitude":0.05})";
const std::string kHit2 = R"({"type":"event","action":"hit","amplitude":0.5})";

InboundEvent hit(double amplitude) { return InboundEvent{"event", "hit", amplitude, std::nullopt}; }

TEST_F(Client, WholeLinesAreHandedOverInOrderAndTheRestWaits) {
  auto c = make(dir_);
  c->processIncoming(kHit + "\n" + kHit2 + "\n{\"type\":\"ev");
  EXPECT_EQ(queue_.runPending(), 2u);
  EXPECT_EQ(events_, (std::vector<InboundEvent>{hit(0.05), hit(0.5)}));
  c->processIncoming("ent\"}\n");
  queue_.runPending();
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[2].type, "event");
}

TEST_F(Client, ALineInSingleBytesIsOneEventAfterItsLineFeed) {
  auto c = make(dir_);
  for (char b : kHit) {
    c->processIncoming(std::string(1, b));
    EXPECT_EQ(queue_.runPending(), 0u);
  }
  c->processIncoming("\n");
  EXPECT_EQ(queue_.runPending(), 1u);
  EXPECT_EQ(events_, std::vector<InboundEvent>{hit(0.05)});
}

TEST_F(Client, LinesThatDoNotDecodeAreDroppedSilently) {
  auto c = make(dir_);
  c->processIncoming("\n" + kHit + "\r\n{\"action\":\"hit\"}\n{\"type\":null}\n{\"type\":5}\n"
                     "{\"type\":\"event\",\"amplitude\":\"0.05\"}\nnot json\n[1]\n5\n{}{}\n" +
                     R"({"type":"error","message":"a\nb"})" + "\n");
  queue_.runPending();
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0], hit(0.05));
  EXPECT_EQ(events_[1].message, "a\nb");
  EXPECT_TRUE(lines().empty());
}

TEST_F(Client, AnOversizedLineIsDroppedAndReadingGoesOn) {
  auto c = make(dir_);
  const std::string junk(IpcClient::kMaxLineBytes / 4, 'x');
  for (int k = 0; k < 6; ++k) c->processIncoming(junk);  // no line feed for 1.5 MiB
  c->processIncoming(kHit + "\n" + kHit2 + "\n");
  queue_.runPending();
  // The tail of the long line ends at the first line feed and goes with it.
  EXPECT_EQ(events_, std::vector<InboundEvent>{hit(0.5)});
}

TEST_F(Client, TheCallbackIsLookedUpWhenTheTaskRuns) {
  auto c = make(dir_);
  c->onEventReceived = nullptr;
  c->processIncoming(kHit + "\n" + kHit2 + "\n");
  ASSERT_TRUE(queue_.waitForPosts(2, 1s));
  c->onEventReceived = [this](const InboundEvent& e) { events_.push_back(e); };
  queue_.runPending();
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(Client, MissingExecutableIsOneLineAndNothingElse) {
  auto c = make(dir_);
  c->start();
  EXPECT_EQ(lines(), std::vector<std::string>{"IPC: tumbix-core not found in app bundle \u2014 check Build Phases"});
  EXPECT_FALSE(c->isRunning());
  EXPECT_EQ(c->process(), nullptr);
  c->send(OutboundCommand{"setThreshold", 0.5});
  c->stop();
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(Client, ExecutableThatCannotBeRunGivesTheFailedLine) {
  std::ofstream(dir_ / "tumbix-core") << "not a program\n";
  ::chmod((dir_ / "tumbix-core").c_str(), 0644);
  auto c = make(dir_);
  c->start();
  const auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(l[0].starts_with("IPC: failed to start daemon: ")) << l[0];
  EXPECT_NE(l[0].find("Permission denied"), std::string::npos) << l[0];
  EXPECT_FALSE(c->isRunning());
  EXPECT_EQ(c->process(), nullptr);
  c->send(OutboundCommand{"setThreshold", 0.5});
  c->stop();
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(Client, EventsFromAChildArriveInOrderAndItsEndIsHandledOnce) {
  auto c = withFake({kHit + "\n" + kHit2 + "\n{\"ty", "pe\":\"event\"}\r\n", "\n", "{", "\"type\":\"error\",",
                     R"("message":"x\ny"})", "\n", "{\"type\":\"event\"}"},  // the last has no line feed
                    /*exitAfterOutput=*/true);
  c->start();
  EXPECT_TRUE(c->isRunning());
  c->start();  // a second start changes nothing
  runMain(5);  // four events and the end of output
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[0], hit(0.05));
  EXPECT_EQ(events_[1], hit(0.5));
  EXPECT_EQ(events_[2].type, "event");
  EXPECT_EQ(events_[3].message, "x\ny");
  EXPECT_FALSE(c->isRunning());
  EXPECT_EQ(lines(), (std::vector<std::string>{"IPC: daemon started", "IPC: daemon stdout EOF (process died)"}));

  c->send(OutboundCommand{"setThreshold", 0.5});  // dropped: not running
  c->stop();                                      // does nothing
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(Client, CommandsAreOneLineEachAndStopEndsTheChild) {
  ::setenv("TUMBIX_FAKE_SURVIVE_TERM", "1", 1);
  auto c = withFake({}, /*exitAfterOutput=*/false);
  c->send(OutboundCommand{"setThreshold", 0.01});  // before start: dropped
  c->start();
  runMain(1);  // the fake's "ready": from now on it outlives the terminate request
  c->send(OutboundCommand{"setThreshold", 0.02});
  c->send(OutboundCommand{"setThreshold", std::nullopt});
  c->send(OutboundCommand{"setThreshold", std::nan("")});
  c->stop();
  EXPECT_FALSE(c->isRunning());
  ASSERT_NE(c->process(), nullptr);
  EXPECT_TRUE(c->process()->hasExited());

  EXPECT_TRUE(WIFEXITED(c->process()->terminationStatus()));
  std::ifstream copy(dir_ / "stdin", std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "{\"cmd\":\"setThreshold\",\"value\":0.02}\n{\"cmd\":\"setThreshold\"}\n");
  runMain(1);
  EXPECT_EQ(lines(), (std::vector<std::string>{"IPC: daemon started", "IPC: daemon terminated",
                                               "IPC: daemon stdout EOF (process died)"}));
}

TEST_F(Client, WritingToADeadDaemonDoesNotEndTheApp) {
  auto c = withFake({}, /*exitAfterOutput=*/true);
  c->start();
  ASSERT_NE(c->process(), nullptr);
  // Still "running" until the end of output is handled on the main queue.
  ::waitpid(c->process()->processIdentifier(), nullptr, 0);
  for (int k = 0; k < 3; ++k) c->send(OutboundCommand{"setThreshold", 0.5});
  EXPECT_TRUE(c->isRunning());
  runMain(1);
  EXPECT_FALSE(c->isRunning());
}

TEST_F(Client, ADaemonThatDiesIsReapedOnceItsOutputHasEnded) {
  auto c = withFake({}, /*exitAfterOutput=*/false);
  c->start();
  ASSERT_NE(c->process(), nullptr);
  const pid_t pid = c->process()->processIdentifier();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(becomesZombie(pid));
  runMain(1);  // the end of its output
  EXPECT_FALSE(isZombieChild(pid));
  EXPECT_TRUE(c->process()->hasExited());
  EXPECT_TRUE(WIFSIGNALED(c->process()->terminationStatus()));
  EXPECT_FALSE(c->isRunning());
  c->stop();  // not running: nothing
  EXPECT_EQ(lines(), (std::vector<std::string>{"IPC: daemon started", "IPC: daemon stdout EOF (process died)"}));
}

TEST_F(Client, ADaemonThatClosesItsOutputAndLivesOnIsReapedWhenItEnds) {
  auto c = withFake({kHit + "\n"}, /*exitAfterOutput=*/true, "close-output");
  c->start();
  ASSERT_NE(c->process(), nullptr);
  const pid_t pid = c->process()->processIdentifier();
  runMain(2);  // the hit and the end of output, while the daemon still runs
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_FALSE(c->process()->hasExited());
  EXPECT_NE(processState(pid), 0) << "the daemon lives on";
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(becomesZombie(pid));
  queue_.advance(10);
  EXPECT_FALSE(isZombieChild(pid));
  EXPECT_TRUE(c->process()->hasExited());
  EXPECT_EQ(lines(), (std::vector<std::string>{"IPC: daemon started", "IPC: daemon stdout EOF (process died)"}));
}

// The real daemon, with the sensor stand-in beside it.
TEST_F(Client, RealDaemonReportsSlapsTakesTheThresholdAndStops) {
  const fs::path socket = dir_ / "sim.sock";
  ::setenv("TUMBIX_SIM_SOCKET", socket.c_str(), 1);
  fs::remove_all("/dev/shm/vib_detect_shm");
  auto c = make(TUMBIX_RESOURCES);
  c->start();
  ASSERT_TRUE(c->isRunning());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);

  const auto slap = [&](const char* g) {
    return std::system((std::string(TUMBIX_SLAP) + " " + g).c_str());
  };
  ASSERT_EQ(slap("0.5"), 0);
  runMain(1);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_[0].type, "event");
  EXPECT_EQ(events_[0].action, "hit");
  EXPECT_GE(events_[0].amplitude.value_or(0), 0.02);

  c->send(OutboundCommand{"setThreshold", 1e300});
  // Take in what the first slap's ring-down still brings, until it has been quiet a while.
  while (queue_.waitForPosts(1, 300ms)) queue_.runPending();
  events_.clear();
  ASSERT_EQ(slap("4"), 0);
  EXPECT_FALSE(queue_.waitForPosts(1, 1s));
  EXPECT_TRUE(events_.empty());

  c->stop();
  EXPECT_TRUE(c->process()->hasExited());
  const auto l = lines();
  EXPECT_EQ(l.front(), "IPC: daemon started");
  EXPECT_EQ(l.back(), "IPC: daemon terminated");
}

}  // namespace
}  // namespace tumbix
