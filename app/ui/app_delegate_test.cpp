#include "app/ui/app_delegate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <thread>
#include <vector>

#include "app/platform/diagnostics.h"
#include "app/scene/overlay_window.h"
#include "app/ui/test_support.h"

namespace tumbix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
TEST_F(Delegate, ThresholdStepsReturnAtOnceAndQuittingLeavesTheLastOneOnDisk) {
  fs::create_directories(dir_ / "Empty");
  delegate_ = std::make_shared<AppDelegate>(queue_, *defaults_, Bundle(dir_ / "Empty"));
  auto& model = *delegate_->appViewModel();
  std::vector<std::chrono::steady_clock::duration> steps;
  for (int step = 1; step <= 50; ++step) {
    const auto start = std::chrono::steady_clock::now();
    model.setThreshold(step / 1000.0);
    steps.push_back(std::chrono::steady_clock::now() - start);
  }
  // Writing the file on the spot waits for two fsyncs at every step. The median step
  // stays clear of that even on a fast disk, and a few steps the scheduler delays do
  // not move it.
  std::sort(steps.begin(), steps.end());
  EXPECT_LT(steps[steps.size() / 2], 500us);
  EXPECT_LT(std::accumulate(steps.begin(), steps.end(), std::chrono::steady_clock::duration{}), 100ms);
  delegate_->applicationWillTerminate();
  EXPECT_EQ(UserDefaults(dir_ / "settings.json").doubleForKey("tumbix_threshold"), 0.05);
}

}  // namespace
}  // namespace tumbix
