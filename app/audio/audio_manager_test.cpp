#include "app/audio/audio_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "app/platform/audio_test_support.h"

namespace {

namespace fs = std::filesystem;
using tumbix::AudioManager;
using tumbix::AudioPlayer;
using tumbix::Bundle;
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

// Letting go of the previous player must not stall the caller (the main thread) until an
// audio thread ends, whether its sound is still playing or has just been heard.
TEST_F(AudioManagerTest, PlaysAfterTheFirstReturnWithinAFewMilliseconds) {
  writeWav(resources_ / kCatSound, 1000, 400);  // 50 ms
  manager_->playReactionSound();
  ASSERT_TRUE(diskFileReceives(1000.0f / 32768));
  for (std::int16_t value = 2000; value <= 8000; value += 1000) {
    writeWav(resources_ / kCatSound, value, 400);
    const auto start = std::chrono::steady_clock::now();
    manager_->playReactionSound();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(20)) << "sample value " << value;
    // Every other play follows the previous one at once, while it still plays; the others
    // come once it has been heard.
    if (value % 2000 == 0) {
      EXPECT_TRUE(diskFileReceives(value / 32768.0f)) << value;
    }
  }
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
