#include "app/platform/audio_player.h"

#include <SDL.h>
#include <dlfcn.h>

#include <optional>
#include <string_view>

namespace tumbix {
namespace {

// ALSA's error callback, declared here so that no ALSA header is needed.
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int error, const char* format,
                                  ...);
void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// Without a sound card, ALSA prints a dozen lines on standard error for every device
// SDL tries to open. SDL already reports the failure to us, and a failed open only
// means silence, so ALSA's own printing is switched off. The library is the one SDL
// loaded; nothing is loaded when SDL did not use it.
void silenceAlsa() {
  void* alsa = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD);
  if (alsa == nullptr) return;
  using SetHandler = int (*)(AlsaErrorHandler);
  if (auto setHandler = reinterpret_cast<SetHandler>(::dlsym(alsa, "snd_lib_error_set_handler"))) {
    setHandler(ignoreAlsaError);
  }
  // Drops only this reference: SDL's keeps the library, and the handler, in place.
  ::dlclose(alsa);
}

// SDL picks its output driver here, once per process, in its usual order (sound
// servers first, then ALSA); SDL_AUDIODRIVER overrides it, as the tests do.
bool audioReady() {
  static const bool ready = [] {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    const char* driver = SDL_GetCurrentAudioDriver();
    if (driver != nullptr && std::string_view(driver) == "alsa") silenceAlsa();
    return true;
  }();
  return ready;
}

// The samples in the device's layout; nothing when SDL cannot convert between the two.
std::optional<std::vector<std::uint8_t>> convert(const std::vector<std::uint8_t>& samples, SDL_AudioFormat format,
                                                 Uint8 channels, int frequency, const SDL_AudioSpec& device) {
  SDL_AudioStream* stream =
      SDL_NewAudioStream(format, channels, frequency, device.format, device.channels, device.freq);
  if (stream == nullptr) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> result;
  if (SDL_AudioStreamPut(stream, samples.data(), static_cast<int>(samples.size())) == 0 &&
      SDL_AudioStreamFlush(stream) == 0) {
    std::vector<std::uint8_t> converted(static_cast<size_t>(SDL_AudioStreamAvailable(stream)));
    const int got = SDL_AudioStreamGet(stream, converted.data(), static_cast<int>(converted.size()));
    if (got >= 0) {
      converted.resize(static_cast<size_t>(got));
      result = std::move(converted);
    }
  }
  SDL_FreeAudioStream(stream);
  return result;
}

}  // namespace

std::variant<std::shared_ptr<AudioPlayer>, std::string> AudioPlayer::create(const std::filesystem::path& url) {
  SDL_AudioSpec spec{};
  Uint8* buffer = nullptr;
  Uint32 length = 0;
  if (SDL_LoadWAV(url.c_str(), &spec, &buffer, &length) == nullptr) return std::string(SDL_GetError());
  std::vector<std::uint8_t> samples(buffer, buffer + length);
  SDL_FreeWAV(buffer);
  return std::shared_ptr<AudioPlayer>(new AudioPlayer(url, {spec.freq, spec.format, spec.channels}, std::move(samples)));
}

AudioPlayer::AudioPlayer(std::filesystem::path url, Format format, std::vector<std::uint8_t> samples)
    : url_(std::move(url)), format_(format), samples_(std::move(samples)) {}

AudioPlayer::~AudioPlayer() { closeDevice(); }

void AudioPlayer::closeDevice() {
  if (device_ != 0) SDL_CloseAudioDevice(device_);
  device_ = 0;
}

bool AudioPlayer::play() {
  closeDevice();
  if (!audioReady()) return false;

  // Float samples at the sound's own rate and channel count are asked for, but the
  // device may take something else: whatever it chose, the sound is converted to it.
  SDL_AudioSpec wanted{};
  wanted.freq = format_.frequency;
  wanted.format = AUDIO_F32SYS;
  wanted.channels = format_.channels;
  SDL_AudioSpec obtained{};
  const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, SDL_AUDIO_ALLOW_ANY_CHANGE);
  if (device == 0) return false;

  const auto converted = convert(samples_, format_.encoding, format_.channels, format_.frequency, obtained);
  if (!converted || SDL_QueueAudio(device, converted->data(), static_cast<Uint32>(converted->size())) != 0) {
    SDL_CloseAudioDevice(device);
    return false;
  }
  SDL_PauseAudioDevice(device, 0);
  device_ = device;
  return true;
}

}  // namespace tumbix
