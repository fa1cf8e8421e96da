#include "app/ui/app_view_model.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/platform/diagnostics.h"
#include "app/platform/manual_main_queue.h"

namespace tumbix {
namespace {

namespace fs = std::filesystem;

// The daemon client as the view model sees it: what was started and sent.
class FakeClient final : public IpcClienting {
 public:
  void start() override {
    ++starts;
    callbackSetAtStart = static_cast<bool>(onEventReceived);
  }
  void stop() override {}
  void send(const OutboundCommand& command) override { sent.push_back(command); }

  // The daemon's line, as the client hands it over on the main thread.
  void deliver(InboundEvent event) { onEventReceived(event); }

  int starts = 0;
  bool callbackSetAtStart = false;
  std::vector<OutboundCommand> sent;
};

OutboundCommand threshold(double v) { return OutboundCommand{"setThreshold", v}; }
InboundEvent hit(std::optional<double> amplitude = 0.05) { return {"event", "hit", amplitude, std::nullopt}; }

class ViewModel : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tumbix-vm-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "Resources");  // no sound in it: each play logs a line
    setDiagnosticSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    model_.reset();
    if (defaults_) defaults_->flush();  // no write may land in the directory being removed
    setDiagnosticSink({});
    fs::remove_all(dir_);
  }

  // Writes the settings file the way an earlier run left it.
  void stored(const std::string& json) { std::ofstream(dir_ / "settings.json") << json; }

  AppViewModel& start() {
    defaults_ = std::make_unique<UserDefaults>(dir_ / "settings.json");
    client_ = std::make_shared<FakeClient>();
    model_ = AppViewModel::create(
        client_, AppViewModel::Environment{queue_, *defaults_, Bundle(dir_ / "Resources"), [this] { return clock_; }});
    return *model_;
  }

  // Hands a daemon event over and lets the main queue dispatch it, at `at` seconds.
  void event(InboundEvent e, double at) {
    clock_ = Date{kStart + at};
    client_->deliver(std::move(e));
    queue_.runPending();
  }

  // Moves both clocks on: the wall clock and the queue's continuous one.
  void pass(double seconds) {
    clock_ = clock_.addingTimeInterval(seconds);
    queue_.advance(seconds);
  }

  int plays() {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [](const std::string& l) { return l.starts_with("AudioManager: "); }));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  static constexpr double kStart = 1765700000.0;
  fs::path dir_;
  ManualMainQueue queue_;
  Date clock_{kStart};
  std::unique_ptr<UserDefaults> defaults_;
  std::shared_ptr<FakeClient> client_;
  std::shared_ptr<AppViewModel> model_;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ViewModel, FirstStartUsesDefaultsWritesNothingAndSendsTheThresholdHalfASecondLater) {
  auto& m = start();
  EXPECT_EQ(m.threshold.value(), 0.02);
  EXPECT_FALSE(m.isMuted.value());
  EXPECT_EQ(m.selectedCharacter.value(), CharacterDefinition::cat());
  EXPECT_EQ(m.selectedCharacterId.value(), "cat");
  EXPECT_EQ(m.behaviorState.value(), PetBehaviorState::idleWalk);
  EXPECT_TRUE(m.isPetVisible.value());
  EXPECT_TRUE(m.isDaemonAlive.value());
  EXPECT_EQ(client_->starts, 1);
  EXPECT_TRUE(client_->callbackSetAtStart);
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
  EXPECT_EQ(m.audioManager().currentSoundResourcePath, "Characters/cat/audio/cat_reaction.wav");

  queue_.advance(0.49);
  EXPECT_TRUE(client_->sent.empty());
  queue_.advance(0.01);
  EXPECT_EQ(client_->sent, std::vector<OutboundCommand>{threshold(0.02)});
}

TEST_F(ViewModel, StoredThresholdsBelowOneAreTakenAsTheyAre) {
  const std::pair<std::string, double> table[] = {{"1.0", 0.02},  {"7.5", 0.02}, {"0.99", 0.99},
                                                  {"0.0", 0.0},   {"-0.3", -0.3}, {"\"0.1\"", 0.02},
                                                  {"true", 0.02}};
  for (const auto& [json, expected] : table) {
    stored(R"({"tumbix_threshold":)" + json + "}");
    auto& m = start();
    EXPECT_EQ(m.threshold.value(), expected) << json;
    queue_.advance(0.5);
    EXPECT_EQ(client_->sent.back(), threshold(expected)) << json;
  }
}

TEST_F(ViewModel, UnknownStoredCharacterFallsBackButTheStoredIdStays) {
  stored(R"({"tumbix_selectedCharacterId":"dog","tumbix_isMuted":true})");
  auto& m = start();
  EXPECT_EQ(m.selectedCharacter.value().id, "cat");
  EXPECT_EQ(m.selectedCharacterId.value(), "cat");
  EXPECT_TRUE(m.isMuted.value());
  EXPECT_TRUE(m.audioManager().isMuted);
  EXPECT_EQ(UserDefaults(dir_ / "settings.json").stringForKey("tumbix_selectedCharacterId"), "dog");
}

TEST_F(ViewModel, EveryAssignmentIsStoredAndActedOnEvenWithoutChange) {
  auto& m = start();
  int notices = 0;
  auto sub = m.objectWillChange.sink([&] { ++notices; });
  m.setThreshold(0.02);
  m.setThreshold(0.02);
  EXPECT_EQ(client_->sent, (std::vector<OutboundCommand>{threshold(0.02), threshold(0.02)}));
  defaults_->flush();
  EXPECT_EQ(UserDefaults(dir_ / "settings.json").doubleForKey("tumbix_threshold"), 0.02);

  m.audioManager().isMuted = true;  // out of step: the next assignment puts it right
  m.setIsMuted(false);
  EXPECT_FALSE(m.audioManager().isMuted);
  defaults_->flush();
  EXPECT_EQ(UserDefaults(dir_ / "settings.json").boolForKey("tumbix_isMuted"), false);
  EXPECT_EQ(notices, 3);
}

TEST_F(ViewModel, ThresholdChangedEarlyIsSentAtOnceAndAgainByTheFirstSend) {
  auto& m = start();
  queue_.advance(0.2);
  m.setThreshold(0.05);
  EXPECT_EQ(client_->sent, std::vector<OutboundCommand>{threshold(0.05)});
  queue_.advance(0.3);
  EXPECT_EQ(client_->sent, (std::vector<OutboundCommand>{threshold(0.05), threshold(0.05)}));
}

TEST_F(ViewModel, HitsWithinHalfASecondOfTheLastAcceptedOneAreDropped) {
  auto& m = start();
  std::vector<PetBehaviorState> published;
  auto sub = m.behaviorState.sink([&](PetBehaviorState s) { published.push_back(s); });
  event(hit(0.0523), 0.0);
  event(hit(), 0.4);
  event(hit(), 0.5);
  event(hit(std::nullopt), 0.6);
  EXPECT_EQ(published, (std::vector<PetBehaviorState>{PetBehaviorState::idleWalk, PetBehaviorState::scaredRun,
                                                      PetBehaviorState::scaredRun}));
  std::vector<std::string> hitLines;
  for (const auto& l : lines()) {
    if (l.starts_with("IPC: hit")) hitLines.push_back(l);
  }
  EXPECT_EQ(hitLines, (std::vector<std::string>{"IPC: hit event \u2014 amplitude=0.0523",
                                                "IPC: hit event \u2014 amplitude=0.0"}));
  EXPECT_EQ(plays(), 2);
}

TEST_F(ViewModel, OnlyHitsAndErrorsDoAnything) {
  auto& m = start();
  event(InboundEvent{"event", "Hit", 0.1}, 0);
  event(InboundEvent{"event", std::nullopt, 0.1}, 1);
  event(InboundEvent{"status", "hit", 0.1}, 2);
  EXPECT_EQ(m.behaviorState.value(), PetBehaviorState::idleWalk);
  EXPECT_TRUE(m.isDaemonAlive.value());

  event(InboundEvent{"error"}, 3);
  EXPECT_EQ(lines().back(), "IPC: daemon error \u2014 unknown");
  EXPECT_FALSE(m.isDaemonAlive.value());
  event(InboundEvent{"error", std::nullopt, std::nullopt, "accel shm init failed: x"}, 4);
  EXPECT_EQ(lines().back(), "IPC: daemon error \u2014 accel shm init failed: x");
  event(hit(), 5);  // hits still count after an error
  EXPECT_EQ(m.behaviorState.value(), PetBehaviorState::scaredRun);
}

TEST_F(ViewModel, TheCatRecoversThreeSecondsAfterItsLastAcceptedHit) {
  auto& m = start();
  event(hit(), 0);
  pass(1.0);
  event(hit(), 1.0);
  EXPECT_EQ(m.behaviorContext().hitCountWithinWindow, 2);
  pass(2.99);
  EXPECT_EQ(m.behaviorState.value(), PetBehaviorState::scaredRun);
  pass(0.01);
  EXPECT_EQ(m.behaviorState.value(), PetBehaviorState::idleWalk);
  EXPECT_EQ(m.behaviorContext().currentState, PetBehaviorState::idleWalk);
  EXPECT_EQ(m.behaviorContext().hitCountWithinWindow, 0);
  EXPECT_EQ(m.behaviorContext().lastHitAt, Date{kStart + 1.0});
  EXPECT_EQ(plays(), 2);
}

TEST_F(ViewModel, ChoosingTheCharacterAgainCancelsTheRecoveryAndCalmsThePetAtOnce) {
  auto& m = start();
  std::vector<std::pair<std::string, PetBehaviorState>> seen;
  auto sub = combineLatest(m.selectedCharacter, m.behaviorState)
                 .sink([&](const CharacterDefinition& c, PetBehaviorState s) { seen.emplace_back(c.id, s); });
  event(hit(), 0);
  seen.clear();
  m.setSelectedCharacterId("cat");
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, PetBehaviorState>>{
                      {"cat", PetBehaviorState::scaredRun}, {"cat", PetBehaviorState::idleWalk}}));
  EXPECT_TRUE(m.recoveryTask()->isCancelled());
  EXPECT_EQ(m.behaviorContext().hitCountWithinWindow, 0);
  seen.clear();
  pass(5.0);
  EXPECT_TRUE(seen.empty());  // no recovery fired
}

TEST_F(ViewModel, AWallClockSetBackDropsHitsUntilItPassesTheLastOne) {
  auto& m = start();
  event(hit(), 0);
  pass(4.0);  // recovered
  event(hit(), -60);
  event(hit(), 0.5);
  EXPECT_EQ(m.behaviorState.value(), PetBehaviorState::idleWalk);
  event(hit(), 0.51);
  EXPECT_EQ(m.behaviorState.value(), PetBehaviorState::scaredRun);
}

TEST_F(ViewModel, MutedHitsStillMoveThePet) {
  auto& m = start();
  m.setIsMuted(true);
  event(hit(), 0);
  EXPECT_EQ(m.behaviorState.value(), PetBehaviorState::scaredRun);
  EXPECT_EQ(plays(), 0);
}

TEST_F(ViewModel, EventsForAModelThatIsGoneAreDropped) {
  start();
  auto client = client_;
  model_.reset();
  queue_.advance(0.5);  // the first threshold send held the model until now
  client->deliver(hit());
  EXPECT_EQ(queue_.runPending(), 0u);
}

}  // namespace
}  // namespace tumbix
