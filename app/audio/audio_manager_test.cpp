#include "app/audio/audio_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "app/platform/audio_test_support.h"
#include "tests/support/rescue.h"

namespace {

namespace fs = std::filesystem;
using tumbix::AudioManager;
using tumbix::AudioPlayer;
using tumbix::Bundle;
using tumbix::testing_support::eventually;
using tumbix::testing_support::Rescue;
using tumbix::testing_support::samplesAmong;
using tumbix::testing_support::SoundTest;
using tumbix::testing_support::writeWav;

constexpr const char* kCatSound = "Characters/cat/audio/cat_reaction.wav";

// A bundle of the test's own, and sound themes that hold no fallback sound unless a
// test puts one there.
class AudioManagerTest : public SoundTest {
 protected:
  void SetUp() override {
    SoundTest::SetUp();
    resources_ = dir_ / "Resources";
    fs::create_directories(resources_);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir_ / "nowhere").c_str(), 1);
    manager_ = std::make_unique<AudioManager>(Bundle(resources_));
  }
  void TearDown() override {
    manager_.reset();
    SoundTest::TearDown();
  }

  static std::string notFound(const std::string& path) {
    return "AudioManager: " + path + " not found in bundle, using NSSound fallback.";
  }

  // Plays the cat's sound once, so that a player is already in place.
  std::shared_ptr<AudioPlayer> earlierPlayer() {
    writeWav(resources_ / kCatSound, 16384);
    manager_->currentSoundResourcePath = kCatSound;
    manager_->playReactionSound();
    EXPECT_NE(manager_->audioPlayer, nullptr);
    return manager_->audioPlayer;
  }

  fs::path resources_;
  std::unique_ptr<AudioManager> manager_;
};

struct Lookup {
  const char* path;
  std::vector<const char*> files;  // in the bundle's resources
  std::optional<const char*> played;
};

void PrintTo(const Lookup& lookup, std::ostream* out) {
  *out << lookup.path << " with";
  for (const char* file : lookup.files) *out << ' ' << file;
}

class SoundLookup : public AudioManagerTest, public testing::WithParamInterface<Lookup> {};

TEST_P(SoundLookup, SearchesTheDirectoryPartThenTheResourceRoot) {
  const Lookup& lookup = GetParam();
  for (const char* file : lookup.files) writeWav(resources_ / file, 16384);
  manager_->currentSoundResourcePath = lookup.path;
  manager_->playReactionSound();
  if (lookup.played) {
    ASSERT_NE(manager_->audioPlayer, nullptr);
    EXPECT_EQ(manager_->audioPlayer->url(), resources_ / *lookup.played);
    EXPECT_TRUE(lines_.empty());
  } else {
    EXPECT_EQ(manager_->audioPlayer, nullptr);
    EXPECT_EQ(lines_, std::vector<std::string>{notFound(lookup.path)});
  }
}

INSTANTIATE_TEST_SUITE_P(
    AudioManager, SoundLookup,
    testing::Values(
        // The subdirectory first, even when the root has a file of the same name.
        Lookup{kCatSound, {kCatSound, "cat_reaction.wav"}, kCatSound},
        // Then the root, by file name alone.
        Lookup{kCatSound, {"cat_reaction.wav"}, "cat_reaction.wav"},
        // Nowhere else: not a parent of the subdirectory, not under another extension.
        Lookup{kCatSound, {"Characters/cat/cat_reaction.wav", "cat_reaction"}, std::nullopt},
        // A bare file name is looked for at the root only.
        Lookup{"cat_reaction.wav", {"cat_reaction.wav"}, "cat_reaction.wav"},
        Lookup{"cat_reaction.wav", {kCatSound}, std::nullopt},
        // The last component is the file name, whatever the slashes around it.
        Lookup{"Characters//cat/audio/cat_reaction.wav", {kCatSound}, kCatSound}));

TEST_F(AudioManagerTest, MutedDoesNothingWhetherOrNotTheFileExists) {
  const auto earlier = earlierPlayer();
  manager_->isMuted = true;
  manager_->playReactionSound();
  manager_->currentSoundResourcePath = "Characters/dog/audio/missing.wav";
  manager_->playReactionSound();
  EXPECT_EQ(manager_->audioPlayer, earlier);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(AudioManagerTest, EachPlayMakesANewPlayerThatReplacesAndSilencesThePreviousOne) {
  writeWav(resources_ / kCatSound, 16384, 80000);  // ten seconds: still playing when replaced
  manager_->playReactionSound();
  std::weak_ptr<AudioPlayer> first = manager_->audioPlayer;
  ASSERT_FALSE(first.expired());
  ASSERT_TRUE(diskFileReceives(0.5f));

  writeWav(resources_ / kCatSound, -8192, 80000);
  manager_->playReactionSound();
  ASSERT_NE(manager_->audioPlayer, nullptr);
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(diskFileReceives(-0.25f));  // heard alone: mixed with the first it would be 0.25
  EXPECT_TRUE(lines_.empty());
}

// SDL's disk output writing into a pipe of the test's: until the test opens the reading
// end, opening the device waits; once the pipe is full, the device's audio thread waits
// in its write, and closing the device would wait for that thread.
class PipeOutput {
 public:
  explicit PipeOutput(fs::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    previousPipeAction_ = std::signal(SIGPIPE, SIG_IGN);  // a write after the test stops reading
  }
  // Frees a device still opening or writing (its writes then fail) and closes it, so that
  // no write reaches the pipe once SIGPIPE ends the process again.
  ~PipeOutput() {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    ::close(fd_);
    if (rescueFd_ >= 0) ::close(rescueFd_);
    tumbix::testing_support::AudioOutputAccess::close();
    std::signal(SIGPIPE, previousPipeAction_);
  }

  // Opens the reading end: the device's open can complete. The pipe holds one page, so
  // that the device fills it at once.
  void open() {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd_, 0);
    ASSERT_GT(::fcntl(fd_, F_SETPIPE_SZ, 4096), 0);
  }

  // For a rescue: whatever waits on the pipe can go on, its contents are lost. Called on
  // the rescue's thread while the test's own thread is stuck, so it keeps a reader of its
  // own.
  void drain() {
    if (rescueFd_ < 0) rescueFd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    char sink[4096];
    while (::read(rescueFd_, sink, sizeof sink) > 0) {
    }
  }

  // Waits until the pipe is full: the device's audio thread then waits in its write.
  bool fillsUp() const {
    const int capacity = ::fcntl(fd_, F_GETPIPE_SZ);
    return eventually([&] {
      int queued = 0;
      return ::ioctl(fd_, FIONREAD, &queued) != 0 || queued >= capacity;
    });
  }

  // Reads until `sample` comes through (the device takes floats); 10 s at most.
  bool receives(float sample) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) continue;
      pending_.append(chunk, static_cast<std::size_t>(n));
      if (samplesAmong(pending_, sample) > 0) {
        pending_.clear();
        return true;
      }
      pending_.erase(0, pending_.size() - pending_.size() % sizeof(float));
    }
    return false;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  int rescueFd_ = -1;
  std::string pending_;  // a float cut at the end of a read
  void (*previousPipeAction_)(int) = SIG_DFL;
};

// Letting go of the previous player must not stall the caller (the main thread) on the
// device: neither while the device is still opening nor while its audio thread is stuck.
TEST_F(AudioManagerTest, PlaysReturnWhileTheDeviceIsStuck) {
  PipeOutput output(diskFile());
  {
    Rescue rescue([&output] { output.drain(); });
    writeWav(resources_ / kCatSound, 1000, 400);  // 50 ms
    manager_->playReactionSound();                 // opening the device waits for a reader
    writeWav(resources_ / kCatSound, 2000, 400);
    manager_->playReactionSound();
    ASSERT_FALSE(rescue.end()) << "a play waited for the device to open";
  }
  output.open();
  ASSERT_TRUE(output.receives(2000.0f / 32768));
  ASSERT_TRUE(output.fillsUp());
  {
    Rescue rescue([&output] { output.drain(); });
    for (std::int16_t value = 3000; value <= 8000; value += 1000) {
      writeWav(resources_ / kCatSound, value, 400);
      manager_->playReactionSound();
    }
    ASSERT_FALSE(rescue.end()) << "a play waited for the device's audio thread";
  }
  EXPECT_TRUE(output.receives(8000.0f / 32768));  // the last play is heard once the device moves on
  EXPECT_TRUE(lines_.empty());
}

TEST_F(AudioManagerTest, TheSoundReachesTheOutputDevice) {
  writeWav(resources_ / kCatSound, -16384);
  manager_->playReactionSound();
  EXPECT_TRUE(diskFileReceives(-0.5f));
}

TEST_F(AudioManagerTest, AMissingFileIsReportedOnEveryCallAndKeepsThePreviousPlayer) {
  const auto earlier = earlierPlayer();
  const std::string missing = "Characters/dog/audio/dog_reaction.wav";
  manager_->currentSoundResourcePath = missing;
  for (int call = 0; call < 3; ++call) manager_->playReactionSound();
  EXPECT_EQ(lines_, std::vector<std::string>(3, notFound(missing)));
  EXPECT_EQ(manager_->audioPlayer, earlier);
}

TEST_F(AudioManagerTest, AMissingFilePlaysTheSystemsFallbackSoundWhenThereIsOne) {
  writeWav(dir_ / "data/sounds/Basso.wav", -8192);
  manager_->playReactionSound();
  EXPECT_EQ(lines_, std::vector<std::string>{notFound(kCatSound)});
  EXPECT_TRUE(diskFileReceives(-0.25f));
  EXPECT_EQ(manager_->audioPlayer, nullptr);
}

TEST_F(AudioManagerTest, AFileThatIsNotSoundIsReportedWithTheDecodersTextAndKeepsThePreviousPlayer) {
  const auto earlier = earlierPlayer();
  const std::string path = "Characters/cat/audio/notes.wav";
  std::ofstream(resources_ / path) << "not a sound";
  const std::string decoderText = std::get<std::string>(AudioPlayer::create(resources_ / path));
  ASSERT_FALSE(decoderText.empty());

  manager_->currentSoundResourcePath = path;
  manager_->playReactionSound();
  EXPECT_EQ(lines_, std::vector<std::string>{"AudioManager: Failed to play " + path + ": " + decoderText});
  EXPECT_EQ(manager_->audioPlayer, earlier);
}

}  // namespace
