#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tumbix {

// One sound file, decoded up front and played on an output device of its own. The
// device stays open, and the sound playing, for as long as the player lives: a player
// that replaces another one silences it. Only WAV files are understood.
class AudioPlayer {
 public:
  // The decoded file, or the decoder's own text saying why it could not be read.
  static std::variant<std::shared_ptr<AudioPlayer>, std::string> create(const std::filesystem::path& url);

  ~AudioPlayer();
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  // Starts the sound from its beginning. False when no output device could be opened
  // or the sound cannot be turned into what the device takes: silence, not an error,
  // and nothing is logged.
  bool play();

  const std::filesystem::path& url() const { return url_; }

 private:
  // The decoded samples' layout, in the sound library's own codes.
  struct Format {
    int frequency = 0;
    std::uint16_t encoding = 0;
    std::uint8_t channels = 0;
  };

  AudioPlayer(std::filesystem::path url, Format format, std::vector<std::uint8_t> samples);
  void closeDevice();

  std::filesystem::path url_;
  Format format_;
  std::vector<std::uint8_t> samples_;
  std::uint32_t device_ = 0;  // 0: none open
};

}  // namespace tumbix
