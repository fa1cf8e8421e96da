#include "app/platform/audio_player.h"

#include <SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace tumbix {
namespace {

// How long the mix stays silent after its last sound ended before the device closes:
// long enough for a sound server to have played out what it buffered, and for a burst of
// hits to share one device.
constexpr std::chrono::milliseconds kIdleDelay{1000};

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

// SDL's audio is started for each device and ended with it: started, it stays connected
// to a sound server and keeps a thread of its own there, device or not. Each start picks
// the output driver afresh, in SDL's usual order (sound servers first, then ALSA), so a
// sound server that has come back since is found; SDL_AUDIODRIVER overrides the choice,
// as the tests do. Called on the output's thread only.
bool startAudio() {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  const char* driver = SDL_GetCurrentAudioDriver();
  if (driver != nullptr && std::string_view(driver) == "alsa") silenceAlsa();
  return true;
}

void endAudio() { SDL_QuitSubSystem(SDL_INIT_AUDIO); }

// The samples in the device's layout (floats); nothing when SDL cannot convert between
// the two.
std::optional<std::vector<float>> convert(const std::vector<std::uint8_t>& samples, SDL_AudioFormat format,
                                          Uint8 channels, int frequency, const SDL_AudioSpec& device) {
  SDL_AudioStream* stream = SDL_NewAudioStream(format, channels, frequency, AUDIO_F32SYS, device.channels, device.freq);
  if (stream == nullptr) return std::nullopt;
  std::optional<std::vector<float>> result;
  if (SDL_AudioStreamPut(stream, samples.data(), static_cast<int>(samples.size())) == 0 &&
      SDL_AudioStreamFlush(stream) == 0) {
    std::vector<float> converted(static_cast<size_t>(SDL_AudioStreamAvailable(stream)) / sizeof(float));
    const int got =
        SDL_AudioStreamGet(stream, converted.data(), static_cast<int>(converted.size() * sizeof(float)));
    if (got >= 0) {
      converted.resize(static_cast<size_t>(got) / sizeof(float));
      result = std::move(converted);
    }
  }
  SDL_FreeAudioStream(stream);
  return result;
}

}  // namespace

// One play of a sound. Until it joins the mix only the output's thread touches its
// samples; from then on, and for `released` always, only under the output's lock.
struct AudioPlayer::Voice {
  Format format;
  std::shared_ptr<const std::vector<std::uint8_t>> source;
  std::vector<float> samples;  // in the device's layout, once converted
  size_t position = 0;
  bool released = false;  // its player let it go: it must not join the mix
};

namespace {

using Voice = AudioPlayer::Voice;

// The process's one output device and the mix of every sound playing on it, with the
// thread that opens and closes the device and converts sounds for it.
class Output {
 public:
  // Never destroyed: SDL's audio thread may call the mix until the process ends.
  static Output& shared() {
    static Output* const output = new Output;
    return *output;
  }

  void add(std::shared_ptr<Voice> voice) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(voice));
    if (!startThread()) {
      pending_.clear();  // no thread to spare: silence, as when no device opens
      return;
    }
    changed_.notify_all();
  }

  // Takes the voice out of the mix, or keeps it from joining: after this returns the
  // audio thread no longer reads it. Only the voice's own player calls this, so the
  // player's reference keeps it alive and it is freed by the caller, never here.
  void remove(const std::shared_ptr<Voice>& voice) {
    std::lock_guard lock(mutex_);
    voice->released = true;
    std::erase(pending_, voice);
    if (std::erase(playing_, voice) != 0 && playing_.empty()) changed_.notify_all();
  }

  void settle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return pending_.empty() && !busy_; });
  }

  void close() {
    std::unique_lock lock(mutex_);
    if (!threadStarted_) return;  // nothing was ever opened
    changed_.wait(lock, [this] { return pending_.empty() && !busy_; });
    closeRequested_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !closeRequested_ && !busy_; });
  }

  void setIdleDelay(std::optional<std::chrono::milliseconds> delay) {
    std::lock_guard lock(mutex_);
    idleDelay_ = delay.value_or(kIdleDelay);
  }

  void setClosingHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    closingHook_ = std::move(hook);
  }

 private:
  Output() = default;

  // Under the lock. False when no thread could be started.
  bool startThread() {
    if (threadStarted_) return true;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    threadStarted_ = true;
    return true;
  }

  // The output's thread: opens the device when a sound comes and none is open, converts
  // each sound to the device's layout before it joins the mix, and closes the device
  // once the mix has been silent for the idle delay. Only this thread adds to the mix,
  // so the mix stays silent for as long as this thread waits with no sound pending.
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closeRequested_ || !pending_.empty()) {
        busy_ = true;
        if (closeRequested_) {
          closeDevice(lock);
          closeRequested_ = false;
        } else {
          takePending(lock);
        }
      } else if (device_ != 0 && playing_.empty()) {
        const auto quietUntil = std::chrono::steady_clock::now() + idleDelay_;
        if (changed_.wait_until(lock, quietUntil, [this] { return closeRequested_ || !pending_.empty(); })) continue;
        busy_ = true;
        closeDevice(lock);
      } else {
        // Nothing open, or sounds in the mix: a play, the mix falling silent or a player
        // letting go says when there is something to do.
        changed_.wait(lock, [this] {
          return closeRequested_ || !pending_.empty() || (device_ != 0 && playing_.empty());
        });
        continue;
      }
      busy_ = false;
      changed_.notify_all();
    }
  }

  // Opens a device unless a working one is open, then converts the pending sounds for it
  // and puts them in the mix. A device opened here starts only then, so that its first
  // buffer already carries them rather than a buffer of silence.
  void takePending(std::unique_lock<std::mutex>& lock) {
    SDL_AudioDeviceID opened = 0;
    if (device_ != 0 && SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED) {
      // Lost since it opened (a sound server went away, a card was unplugged): SDL
      // plays nothing more on it, so it makes way for a new one.
      closeDevice(lock);
      // The lock was let go while it closed: the sounds that were pending may all have
      // been withdrawn since, and then no device is wanted.
      if (pending_.empty()) return;
    }
    if (device_ == 0) {
      const AudioPlayer::Format first = pending_.front()->format;
      lock.unlock();
      SDL_AudioSpec obtained{};
      const SDL_AudioDeviceID device = open(first, obtained);
      lock.lock();
      if (device == 0) {
        pending_.clear();  // silence; their players keep the voices
      } else {
        device_ = opened = device;
        spec_ = obtained;
      }
    }
    while (!pending_.empty()) {
      std::shared_ptr<Voice> voice = std::move(pending_.front());
      pending_.erase(pending_.begin());
      const SDL_AudioSpec spec = spec_;
      lock.unlock();
      auto converted =
          convert(*voice->source, voice->format.encoding, voice->format.channels, voice->format.frequency, spec);
      lock.lock();
      if (converted && !voice->released) {
        voice->samples = std::move(*converted);
        playing_.push_back(std::move(voice));
      }
      // Otherwise dropped: silence, as when a device cannot take the sound.
    }
    if (opened != 0) {
      lock.unlock();
      SDL_PauseAudioDevice(opened, 0);
      lock.lock();
    }
  }

  // Takes the device out of use under the lock, so that no sound joins its mix, then
  // closes it outside: closing waits for SDL's audio thread, which may be waiting for the
  // lock. A sound played meanwhile stays pending and goes whole to the next device.
  void closeDevice(std::unique_lock<std::mutex>& lock) {
    const SDL_AudioDeviceID device = std::exchange(device_, 0);
    playing_.clear();
    if (device == 0) return;
    const std::function<void()> hook = closingHook_;
    lock.unlock();
    if (hook) hook();
    SDL_CloseAudioDevice(device);
    endAudio();
    lock.lock();
  }

  // Float samples at the first sound's own rate and channel count are asked for: the
  // device may choose another rate or channel count, and later sounds are converted to
  // whatever it chose, but it takes floats, so the mix is a plain sum. Opens paused; once
  // started it plays silence while nothing is in the mix, until it closes.
  SDL_AudioDeviceID open(const AudioPlayer::Format& format, SDL_AudioSpec& obtained) {
    if (!startAudio()) return 0;
    SDL_AudioSpec wanted{};
    wanted.freq = format.frequency;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = format.channels;
    wanted.callback = &Output::mix;
    wanted.userdata = this;
    const SDL_AudioDeviceID device =
        SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained,
                            SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE |
                                SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
    if (device == 0) endAudio();
    return device;
  }

  // SDL's audio thread. Sounds that have ended leave the mix; their players still hold
  // them, so nothing is freed here.
  // The output's thread hears of it when the mix falls silent, to time the close.
  static void SDLCALL mix(void* userdata, Uint8* stream, int length) {
    auto& self = *static_cast<Output*>(userdata);
    float* out = reinterpret_cast<float*>(stream);
    const size_t count = static_cast<size_t>(length) / sizeof(float);
    std::fill(out, out + count, 0.0f);
    std::lock_guard lock(self.mutex_);
    if (self.playing_.empty()) return;
    for (const auto& voice : self.playing_) {
      const size_t take = std::min(count, voice->samples.size() - voice->position);
      const float* from = voice->samples.data() + voice->position;
      for (size_t i = 0; i < take; ++i) out[i] += from[i];
      voice->position += take;
    }
    std::erase_if(self.playing_, [](const auto& voice) { return voice->position == voice->samples.size(); });
    if (self.playing_.empty()) self.changed_.notify_all();
    for (size_t i = 0; i < count; ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
  }

  std::mutex mutex_;  // guards all below; SDL's audio thread takes it in mix()
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Voice>> pending_;  // handed over, waiting for the output's thread
  std::vector<std::shared_ptr<Voice>> playing_;  // in the mix
  bool busy_ = false;  // the output's thread is at work on pending sounds or a device
  bool threadStarted_ = false;
  bool closeRequested_ = false;
  SDL_AudioDeviceID device_ = 0;  // 0: none open
  SDL_AudioSpec spec_{};
  std::chrono::milliseconds idleDelay_ = kIdleDelay;
  std::function<void()> closingHook_;
};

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
    : url_(std::move(url)),
      format_(format),
      samples_(std::make_shared<const std::vector<std::uint8_t>>(std::move(samples))) {}

AudioPlayer::~AudioPlayer() { stop(); }

void AudioPlayer::stop() {
  if (voice_) Output::shared().remove(voice_);
  voice_.reset();
}

void AudioPlayer::play() {
  stop();
  voice_ = std::make_shared<Voice>(Voice{format_, samples_, {}, 0, false});
  Output::shared().add(voice_);
}

void AudioPlayer::settleOutput() { Output::shared().settle(); }

void AudioPlayer::closeOutput() { Output::shared().close(); }

void AudioPlayer::setOutputIdleDelay(std::optional<std::chrono::milliseconds> delay) {
  Output::shared().setIdleDelay(delay);
}

void AudioPlayer::setOutputClosingHook(std::function<void()> hook) {
  Output::shared().setClosingHook(std::move(hook));
}

}  // namespace tumbix
