#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tumbix {

namespace testing_support {
struct AudioOutputAccess;
}

// One sound file, decoded up front. Playing hands it to the process's one output device,
// which mixes every sound handed to it; the sound plays for as long as the player lives,
// and a player that is let go (or plays again) takes its sound out of the mix at once.
// Only WAV files are understood.
//
// Opening and closing the device, and converting a sound to the device's layout, happen
// on a thread of the output's own, so that playing and letting go cost the caller next to
// nothing: closing an SDL device waits for its audio thread, and opening one can take a
// sound server's round trips. The device is opened at a play when none is open, and
// closed once the mix has been silent for a while after its last sound ended: an open
// device plays silence, which keeps a sound server's sink, and the sound hardware behind
// it, awake. A device that cannot be opened means silence, not an error, and nothing is
// logged; the next play tries again.
class AudioPlayer {
 public:
  // The decoded file, or the decoder's own text saying why it could not be read.
  static std::variant<std::shared_ptr<AudioPlayer>, std::string> create(const std::filesystem::path& url);

  ~AudioPlayer();
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  // Starts the sound from its beginning; it is heard once the output's thread has it.
  void play();

  const std::filesystem::path& url() const { return url_; }

  // The decoded samples' layout, in the sound library's own codes.
  struct Format {
    int frequency = 0;
    std::uint16_t encoding = 0;
    std::uint8_t channels = 0;
  };
  struct Voice;  // one play of a sound, as the mix holds it

 private:
  friend struct testing_support::AudioOutputAccess;

  // Returns once the output's thread has dealt with every sound handed to it so far: each
  // is in the mix, or was dropped because no device could be opened.
  static void settleOutput();
  // Settles, then has the output's thread close the device at once, sounds in the mix or
  // not; the next play opens a new one. Not to be called while another thread plays.
  static void closeOutput();
  // How long the mix stays silent before the device closes, in place of the default of one
  // second (nothing: back to it), from the next time the mix goes silent.
  static void setOutputIdleDelay(std::optional<std::chrono::milliseconds> delay);
  // Called on the output's thread each time it closes a device, just before the device
  // closes; nothing when empty.
  static void setOutputClosingHook(std::function<void()> hook);

  AudioPlayer(std::filesystem::path url, Format format, std::vector<std::uint8_t> samples);
  void stop();

  std::filesystem::path url_;
  Format format_;
  std::shared_ptr<const std::vector<std::uint8_t>> samples_;
  // The sound of the latest play, until it is taken out of the mix.
  std::shared_ptr<Voice> voice_;
};

}  // namespace tumbix
