#pragma once

// What the sound tests share: SDL's disk driver writing into a temporary directory,
// small WAV files made on the spot, the diagnostic lines printed meanwhile, and the
// output's controls that only tests use.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/platform/audio_player.h"
#include "app/platform/diagnostics.h"

namespace tumbix::testing_support {

namespace fs = std::filesystem;

// Waits, a few seconds at most, for `condition` to hold.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// How many of the whole samples in `bytes` (the device takes floats) are exactly `sample`.
inline size_t samplesAmong(std::string_view bytes, float sample) {
  size_t count = 0;
  for (size_t at = 0; at + sizeof(float) <= bytes.size(); at += sizeof(float)) {
    float value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    if (value == sample) ++count;
  }
  return count;
}

// The output's test-only controls (see AudioPlayer's private part).
struct AudioOutputAccess {
  static void settle() { AudioPlayer::settleOutput(); }
  static void close() { AudioPlayer::closeOutput(); }
  static void setIdleDelay(std::chrono::milliseconds delay) { AudioPlayer::setOutputIdleDelay(delay); }
  static void restoreIdleDelay() { AudioPlayer::setOutputIdleDelay(std::nullopt); }
  static void setClosingHook(std::function<void()> hook) { AudioPlayer::setOutputClosingHook(std::move(hook)); }
};

// A 16-bit PCM WAV file holding `frames` frames of the one sample value.
inline void writeWav(const fs::path& file, std::int16_t value, int frames = 2000, int frequency = 8000,
                     int channels = 1) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  const auto u32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const auto u16 = [&out](std::uint16_t v) {
    out.put(static_cast<char>(v & 0xff));
    out.put(static_cast<char>(v >> 8));
  };
  const auto dataBytes = static_cast<std::uint32_t>(frames * channels * 2);
  out.write("RIFF", 4);
  u32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(static_cast<std::uint16_t>(channels));
  u32(static_cast<std::uint32_t>(frequency));
  u32(static_cast<std::uint32_t>(frequency * channels * 2));
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(dataBytes);
  for (int i = 0; i < frames * channels; ++i) u16(static_cast<std::uint16_t>(value));
}

class SoundTest : public testing::Test {
 protected:
  void SetUp() override {
    // SDL reads the driver and the output file each time a device opens: each test gets a
    // file of its own, and closes the device when it ends.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    std::string pattern = (fs::temp_directory_path() / "tumbix-sound-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("SDL_DISKAUDIOFILE", diskFile().c_str(), 1);
    setDiagnosticSink([this](std::string_view line) { lines_.emplace_back(line); });
    // The device stays open until the test closes it, unless a test shortens this: a
    // device that closes when a slow machine falls quiet would change what the file holds.
    AudioOutputAccess::setIdleDelay(std::chrono::hours(1));
  }
  void TearDown() override {
    AudioOutputAccess::close();
    AudioOutputAccess::setClosingHook({});
    AudioOutputAccess::restoreIdleDelay();
    setDiagnosticSink({});
    fs::remove_all(dir_);
  }

  fs::path diskFile() const { return dir_ / "played.raw"; }

  static bool eventually(const std::function<bool()>& condition) { return testing_support::eventually(condition); }

  // How many of the samples SDL's audio thread wrote into `file` are exactly `sample`.
  static size_t samplesIn(const fs::path& file, float sample) {
    std::ifstream in(file, std::ios::binary);
    return samplesAmong(std::string(std::istreambuf_iterator<char>(in), {}), sample);
  }

  // Waits for SDL's audio thread to write `sample` into the disk driver's file.
  bool diskFileReceives(float sample) const {
    return eventually([&] { return samplesIn(diskFile(), sample) > 0; });
  }

  // How many of this process's descriptors are open on `file`: an open disk device
  // holds one.
  static int openHandlesOn(const fs::path& file) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
      std::error_code linkError;
      if (fs::read_symlink(entry.path(), linkError) == file) ++count;
    }
    return count;
  }

  fs::path dir_;
  std::vector<std::string> lines_;
};

}  // namespace tumbix::testing_support
