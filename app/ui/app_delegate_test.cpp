#include "app/ui/app_delegate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "app/platform/diagnostics.h"
#include "app/scene/overlay_window.h"
#include "app/ui/test_support.h"
#include "tests/support/rescue.h"

namespace tumbix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Rescue;

// A disk that takes its time: while held, every fsync of this process waits until it is
// released. The settings store reaches the disk through fsync, so its writer stops there.
class SlowDisk {
 public:
  // Holds the disk until the returned object goes, however the test ends.
  [[nodiscard]] auto hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
    return std::unique_ptr<SlowDisk, void (*)(SlowDisk*)>(this, [](SlowDisk* disk) { disk->release(); });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Whether an fsync came to wait within a generous deadline.
  bool waitForAWriter() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [this] { return waiting_ > 0; });
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    --waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int waiting_ = 0;
};

SlowDisk& slowDisk() {
  static SlowDisk disk;
  return disk;
}

// The delegate on the real bundle: the daemon and its sensor stand-in beside it.
class Delegate : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tumbix-delegate-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("TUMBIX_SIM_SOCKET", (dir_ / "sim.sock").c_str(), 1);
    setDiagnosticSink([this](std::string_view l) { lines_.emplace_back(l); });
    defaults_ = std::make_unique<UserDefaults>(dir_ / "settings.json");
  }
  void TearDown() override {
    delegate_.reset();
    defaults_->flush();  // no write may land in the directory being removed
    setDiagnosticSink({});
    ::unsetenv("TUMBIX_SIM_SOCKET");
    fs::remove_all(dir_);
  }

  fs::path dir_;
  ManualMainQueue queue_;
  std::unique_ptr<UserDefaults> defaults_;
  std::shared_ptr<AppDelegate> delegate_;
  std::vector<std::string> lines_;
};

TEST_F(Delegate, LaunchShowsThePetAndTheMenuToggleOrdersTheSameWindow) {
  delegate_ = std::make_shared<AppDelegate>(queue_, *defaults_, Bundle(TUMBIX_RESOURCES));
  EXPECT_EQ(delegate_->overlayWindow(), nullptr);  // no window before launching has finished
  delegate_->applicationDidFinishLaunching();
  OverlayWindow* window = delegate_->overlayWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  // The pet is drawn from the delegate's bundle: its walk frames are there.
  ASSERT_TRUE(window->petScene()->petNode);
  EXPECT_TRUE(window->petScene()->petNode->texture().has_value());
  delegate_->appViewModel()->isPetVisible.set(false);
  EXPECT_FALSE(window->isVisible());
  delegate_->appViewModel()->isPetVisible.set(true);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(delegate_->overlayWindow(), window);
  delegate_->applicationWillTerminate();
}

TEST_F(Delegate, TerminationCancelsTheRecoveryStopsTheDaemonAndLetsGoOfTheModel) {
  delegate_ = std::make_shared<AppDelegate>(queue_, *defaults_, Bundle(TUMBIX_RESOURCES));
  const std::weak_ptr<AppViewModel> weakModel = delegate_->appViewModel();
  auto& model = *delegate_->appViewModel();
  ASSERT_EQ(lines_.front(), "IPC: daemon started");
  model.handleHit(0.5);
  ASSERT_TRUE(model.recoveryTask());
  delegate_->applicationWillTerminate();
  EXPECT_TRUE(model.recoveryTask()->isCancelled());
  EXPECT_EQ(lines_.back(), "IPC: daemon terminated");
  queue_.advance(5.0);
  EXPECT_EQ(model.behaviorState.value(), PetBehaviorState::scaredRun);  // no recovery after quitting
  delegate_->applicationWillTerminate();  // a second request changes nothing
  EXPECT_EQ(std::count(lines_.begin(), lines_.end(), "IPC: daemon terminated"), 1);
  // With the delegate goes the model, its client (whose reader thread is joined) and its
  // sound player: the cancelled recovery holds none of them.
  delegate_.reset();
  EXPECT_TRUE(weakModel.expired());
}

TEST_F(Delegate, QuittingWithoutADaemonStillTerminates) {
  fs::create_directories(dir_ / "Empty");
  delegate_ = std::make_shared<AppDelegate>(queue_, *defaults_, Bundle(dir_ / "Empty"));
  delegate_->applicationWillTerminate();
  EXPECT_EQ(lines_, std::vector<std::string>{"IPC: tumbix-core not found in app bundle \u2014 check Build Phases"});
}

// A dragged slider assigns the threshold at every step: the steps must not wait for the
// disk, and quitting right after the last one must still leave it stored.
TEST_F(Delegate, ThresholdStepsReturnWhileTheDiskIsBusyAndQuittingLeavesTheLastOneOnDisk) {
  fs::create_directories(dir_ / "Empty");
  delegate_ = std::make_shared<AppDelegate>(queue_, *defaults_, Bundle(dir_ / "Empty"));
  auto& model = *delegate_->appViewModel();
  {
    const auto held = slowDisk().hold();
    Rescue rescue([] { slowDisk().release(); });
    model.setThreshold(0.001);
    // Every later step comes while the write of the first one waits for the disk.
    ASSERT_TRUE(slowDisk().waitForAWriter()) << "the first step was never written";
    for (int step = 2; step <= 50; ++step) model.setThreshold(step / 1000.0);
    EXPECT_FALSE(rescue.end()) << "a step waited for the disk";
  }
  delegate_->applicationWillTerminate();
  EXPECT_EQ(UserDefaults(dir_ / "settings.json").doubleForKey("tumbix_threshold"), 0.05);
}

}  // namespace
}  // namespace tumbix

// Stands in for the C library's fsync in this test program, which the code under test is
// linked into.
extern "C" int fsync(int fd) {
  tumbix::slowDisk().pass();
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
