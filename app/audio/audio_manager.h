#pragma once

#include <memory>
#include <string>

#include "app/platform/audio_player.h"
#include "app/platform/bundle.h"
#include "app/platform/system_sound.h"

namespace tumbix {

// Plays the current character's reaction sound, or the system sound "Basso" when the
// file is not in the bundle.
class AudioManager {
 public:
  explicit AudioManager(Bundle bundle = Bundle::main());

  bool isMuted = false;
  std::string currentSoundResourcePath = "Characters/cat/audio/cat_reaction.wav";
  // The player of the latest successful play, kept so the sound plays on.
  std::shared_ptr<AudioPlayer> audioPlayer;

  void playReactionSound();

 private:
  Bundle bundle_;
  // The fallback sound plays only while it is held; the next fallback replaces it.
  std::shared_ptr<SystemSound> fallbackSound_;
};

}  // namespace tumbix
