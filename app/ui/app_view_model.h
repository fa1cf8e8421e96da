#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/audio/audio_manager.h"
#include "app/behavior/character_behavior_context.h"
#include "app/behavior/character_behavior_engine.h"
#include "app/behavior/character_registry.h"
#include "app/daemon/ipc_clienting.h"
#include "app/models/character_definition.h"
#include "app/models/pet_behavior_state.h"
#include "app/platform/date.h"
#include "app/platform/main_queue.h"
#include "app/platform/published.h"
#include "app/platform/user_defaults.h"

namespace tumbix {

// The app's one observable state object: the user's settings, the chosen character,
// the pet's behaviour state, and the link to the daemon. Main thread only.
class AppViewModel : public std::enable_shared_from_this<AppViewModel> {
 public:
  struct Environment {
    MainQueue& mainQueue;
    UserDefaults& defaults;
    Bundle bundle = Bundle::main();
    std::function<Date()> now = [] { return Date::now(); };  // the wall clock
  };

  // Reads the settings, chooses the character, starts the daemon and schedules the
  // first threshold command 0.5 s later. Held by shared pointer: the daemon's events
  // reach it through a weak reference.
  static std::shared_ptr<AppViewModel> create(std::shared_ptr<IpcClienting> ipcClient, Environment env);

  ObjectWillChange objectWillChange;
  Published<PetBehaviorState> behaviorState{PetBehaviorState::idleWalk, objectWillChange};
  Published<bool> isDaemonAlive{true, objectWillChange};
  Published<bool> isPetVisible{true, objectWillChange};
  Published<bool> isMuted;
  Published<double> threshold;
  Published<std::vector<CharacterDefinition>> availableCharacters;
  Published<CharacterDefinition> selectedCharacter;
  Published<std::string> selectedCharacterId;

  // Assignments that run the value's observer after storing it, every time.
  void setIsMuted(bool value);
  void setThreshold(double value);
  void setSelectedCharacterId(std::string value);

  void sendThreshold();
  void applySelectedCharacter();
  CharacterDefinition character(const std::string& withId) const;

  // The daemon client's callback: hands the event to a later turn of the main thread.
  static void receive(const std::weak_ptr<AppViewModel>& model, const InboundEvent& event);
  void handle(const InboundEvent& event);
  void handleHit(double amplitude);
  void recover(PetBehaviorState to);

  // Read by the app at exit and by tests.
  IpcClienting& ipcClient() { return *ipcClient_; }
  const std::shared_ptr<ScheduledTask>& recoveryTask() const { return recoveryTask_; }
  const CharacterBehaviorContext& behaviorContext() const { return behaviorContext_; }
  AudioManager& audioManager() { return audioManager_; }

  AppViewModel(std::shared_ptr<IpcClienting> ipcClient, Environment env);

 private:
  void mutedDidChange();
  void thresholdDidChange();
  void selectedCharacterIdDidChange();

  Environment env_;
  std::shared_ptr<IpcClienting> ipcClient_;
  AudioManager audioManager_;
  CharacterRegistry characterRegistry_;
  CharacterBehaviorEngine behaviorEngine_;
  std::shared_ptr<ScheduledTask> recoveryTask_;
  CharacterBehaviorContext behaviorContext_;
  Date lastHitTime_ = Date::distantPast();
};

}  // namespace tumbix
