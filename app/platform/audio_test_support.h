#pragma once

// What the sound tests share: SDL's disk driver writing into a temporary directory,
// small WAV files made on the spot, and the diagnostic lines printed meanwhile.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/platform/audio_player.h"
#include "app/platform/diagnostics.h"

namespace tumbix::testing_support {

namespace fs = std::filesystem;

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
    // SDL reads the driver once, when its audio starts, and the output file each time a
    // device opens: each test gets a file of its own, and closes the device when it ends.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    std::string pattern = (fs::temp_directory_path() / "tumbix-sound-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("SDL_DISKAUDIOFILE", diskFile().c_str(), 1);
    setDiagnosticSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    AudioPlayer::closeOutput();
    setDiagnosticSink({});
    fs::remove_all(dir_);
  }

  fs::path diskFile() const { return dir_ / "played.raw"; }

  // Waits for SDL's audio thread to write `sample` (the device takes floats) into the
  // disk driver's file; a few seconds at most.
  bool diskFileReceives(float sample) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      std::ifstream in(diskFile(), std::ios::binary);
      const std::string bytes(std::istreambuf_iterator<char>(in), {});
      for (size_t at = 0; at + sizeof(float) <= bytes.size(); at += sizeof(float)) {
        float value;
        std::memcpy(&value, bytes.data() + at, sizeof value);
        if (value == sample) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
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
