#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "app/platform/audio_player.h"

namespace tumbix {

// A sound of the desktop's sound themes, found by name. The sound plays for as long as
// the object lives, like an AudioPlayer.
class SystemSound {
 public:
  // The file "<name>.wav" anywhere under $XDG_DATA_HOME/sounds (else
  // ~/.local/share/sounds), then under "sounds" in each of $XDG_DATA_DIRS (else
  // /usr/local/share and /usr/share); the first directory that has one wins, and within
  // it the first in path order. Nothing when no such file exists or it cannot be decoded:
  // a stock system has no sound of most names, and playing nothing is then expected.
  static std::shared_ptr<SystemSound> named(std::string_view name);

  // As AudioPlayer::play.
  void play();

  const std::filesystem::path& file() const { return player_->url(); }

 private:
  explicit SystemSound(std::shared_ptr<AudioPlayer> player);

  std::shared_ptr<AudioPlayer> player_;
};

}  // namespace tumbix
