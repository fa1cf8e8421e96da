#include "app/ui/app_view_model.h"

#include "app/platform/diagnostics.h"
#include "app/platform/number_format.h"

namespace tumbix {
namespace {

constexpr const char* kThresholdKey = "tumbix_threshold";
constexpr const char* kMutedKey = "tumbix_isMuted";
constexpr const char* kCharacterKey = "tumbix_selectedCharacterId";
constexpr double kDefaultThreshold = 0.02;
// Hits closer than this to the last accepted one are the same slap ringing on.
constexpr double kDebounceSeconds = 0.5;
constexpr double kFirstThresholdDelay = 0.5;

const CharacterDefinition& pick(const std::vector<CharacterDefinition>& list, const std::string& id) {
  for (const auto& c : list) {
    if (c.id == id) return c;
  }
  return list.empty() ? CharacterDefinition::cat() : list.front();
}

std::string wantedCharacterId(const UserDefaults& defaults, const std::vector<CharacterDefinition>& list) {
  if (auto stored = defaults.stringForKey(kCharacterKey)) return *stored;
  return list.empty() ? CharacterDefinition::cat().id : list.front().id;
}

double storedThreshold(const UserDefaults& defaults) {
  // A threshold of 1 g or more would silence every slap: it is taken for a bad value.
  const auto stored = defaults.doubleForKey(kThresholdKey);
  return stored && *stored < 1.0 ? *stored : kDefaultThreshold;
}

}  // namespace

AppViewModel::AppViewModel(std::shared_ptr<IpcClienting> ipcClient, Environment env)
    : isMuted(env.defaults.boolForKey(kMutedKey).value_or(false), objectWillChange),
      threshold(storedThreshold(env.defaults), objectWillChange),
      availableCharacters(CharacterRegistry::builtInCharacters(), objectWillChange),
      selectedCharacter(pick(CharacterRegistry::builtInCharacters(),
                             wantedCharacterId(env.defaults, CharacterRegistry::builtInCharacters())),
                        objectWillChange),
      // An unmatched stored id gives way to the fallback's own id; the stored key keeps it.
      selectedCharacterId(selectedCharacter.value().id, objectWillChange),
      env_(std::move(env)),
      ipcClient_(std::move(ipcClient)),
      audioManager_(env_.bundle) {}

std::shared_ptr<AppViewModel> AppViewModel::create(std::shared_ptr<IpcClienting> ipcClient, Environment env) {
  auto model = std::make_shared<AppViewModel>(std::move(ipcClient), std::move(env));
  // In place before the daemon starts, so none of its output arrives before it.
  std::weak_ptr<AppViewModel> weak = model;
  model->ipcClient_->onEventReceived = [weak](const InboundEvent& event) { receive(weak, event); };
  model->ipcClient_->start();
  model->audioManager_.isMuted = model->isMuted.value();
  model->audioManager_.currentSoundResourcePath = model->selectedCharacter.value().reactionSoundResourcePath;
  model->env_.mainQueue.after(kFirstThresholdDelay, [model] { model->sendThreshold(); });
  return model;
}

CharacterDefinition AppViewModel::character(const std::string& withId) const {
  return pick(characterRegistry_.availableCharacters, withId);
}

void AppViewModel::setIsMuted(bool value) {
  isMuted.set(value);
  mutedDidChange();
}

void AppViewModel::setThreshold(double value) {
  threshold.set(value);
  thresholdDidChange();
}

void AppViewModel::setSelectedCharacterId(std::string value) {
  selectedCharacterId.set(std::move(value));
  selectedCharacterIdDidChange();
}

void AppViewModel::mutedDidChange() {
  env_.defaults.set(kMutedKey, isMuted.value());
  audioManager_.isMuted = isMuted.value();
}

void AppViewModel::thresholdDidChange() {
  env_.defaults.set(kThresholdKey, threshold.value());
  sendThreshold();
}

void AppViewModel::selectedCharacterIdDidChange() {
  env_.defaults.set(kCharacterKey, selectedCharacterId.value());
  applySelectedCharacter();
}

void AppViewModel::sendThreshold() { ipcClient_->send(OutboundCommand{"setThreshold", threshold.value()}); }

void AppViewModel::applySelectedCharacter() {
  const CharacterDefinition c = character(selectedCharacterId.value());
  selectedCharacter.set(c);
  audioManager_.currentSoundResourcePath = c.reactionSoundResourcePath;
  behaviorContext_ = CharacterBehaviorContext{};
  if (recoveryTask_) recoveryTask_->cancel();
  behaviorState.set(PetBehaviorState::idleWalk);
}

void AppViewModel::receive(const std::weak_ptr<AppViewModel>& model, const InboundEvent& event) {
  auto self = model.lock();
  if (!self) return;
  // Dispatched in a later turn of the main thread, holding the model until then.
  self->env_.mainQueue.post([self, event] { self->handle(event); });
}

void AppViewModel::handle(const InboundEvent& event) {
  if (event.type == "event") {
    if (event.action == "hit") handleHit(event.amplitude.value_or(0.0));
  } else if (event.type == "error") {
    printLine("IPC: daemon error \u2014 " + event.message.value_or("unknown"));
    isDaemonAlive.set(false);
  }
}

void AppViewModel::handleHit(double amplitude) {
  const Date now = env_.now();
  if (now.timeIntervalSince(lastHitTime_) <= kDebounceSeconds) return;
  lastHitTime_ = now;
  printLine("IPC: hit event \u2014 amplitude=" + shortestDescription(amplitude));

  const auto resolution = behaviorEngine_.resolve(selectedCharacter.value(), behaviorContext_, now);
  behaviorState.set(resolution.immediateState);
  if (resolution.shouldPlaySound) audioManager_.playReactionSound();

  if (recoveryTask_) recoveryTask_->cancel();
  // The queue's delay runs on the continuous clock and never runs cancelled work, so a
  // recovery cancelled after its wait changes nothing.
  recoveryTask_ = env_.mainQueue.after(resolution.recoveryDelay,
                                       [self = shared_from_this(), to = resolution.recoveryState] {
                                         self->recover(to);
                                       });
}

void AppViewModel::recover(PetBehaviorState to) {
  behaviorContext_.currentState = to;
  behaviorContext_.hitCountWithinWindow = 0;
  behaviorState.set(to);
}

}  // namespace tumbix
