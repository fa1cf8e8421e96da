#include "app/platform/audio_player.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "app/platform/audio_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::literals;
using tumbix::AudioPlayer;
using tumbix::testing_support::AudioOutputAccess;
using tumbix::testing_support::SoundTest;
using tumbix::testing_support::writeWav;

std::shared_ptr<AudioPlayer> playerFor(const fs::path& file) {
  auto created = AudioPlayer::create(file);
  if (auto* error = std::get_if<std::string>(&created)) ADD_FAILURE() << file << ": " << *error;
  auto* player = std::get_if<std::shared_ptr<AudioPlayer>>(&created);
  return player ? *player : nullptr;
}

class AudioPlayerTest : public SoundTest {};

struct Undecodable {
  const char* name;
  std::optional<std::string_view> contents;  // none: no file at all
  const char* errorPart;
};

void PrintTo(const Undecodable& file, std::ostream* out) { *out << file.name; }

class UndecodableFile : public AudioPlayerTest, public testing::WithParamInterface<Undecodable> {};

TEST_P(UndecodableFile, GivesTheDecodersOwnText) {
  const fs::path file = dir_ / GetParam().name;
  if (GetParam().contents) std::ofstream(file, std::ios::binary) << *GetParam().contents;
  auto created = AudioPlayer::create(file);
  ASSERT_TRUE(std::holds_alternative<std::string>(created));
  const std::string error = std::get<std::string>(created);
  EXPECT_NE(error.find(GetParam().errorPart), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(AudioPlayer, UndecodableFile,
                         testing::Values(Undecodable{"missing.wav", std::nullopt, "missing.wav"},
                                         Undecodable{"text.wav", "meow, but as text", "RIFF"},
                                         Undecodable{"empty.wav", "", "RIFF"},
                                         Undecodable{"header_only.wav", "RIFF\x04\x00\x00\x00WAVE"sv, "fmt"}),
                         [](const auto& row) { return std::string(fs::path(row.param.name).stem()); });

struct Layout {
  int frequency;
  int channels;
};

void PrintTo(const Layout& layout, std::ostream* out) {
  *out << layout.frequency << " Hz, " << layout.channels << " channels";
}

class PlayedLayout : public AudioPlayerTest, public testing::WithParamInterface<Layout> {};

TEST_P(PlayedLayout, ReachesTheDeviceConvertedToItsFloats) {
  const fs::path file = dir_ / "tone.wav";
  writeWav(file, 16384, 2000, GetParam().frequency, GetParam().channels);
  const auto player = playerFor(file);
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(player->url(), file);
  player->play();
  // Half of full scale in 16 bits is exactly 0.5 as a float: the raw bytes would not be.
  EXPECT_TRUE(diskFileReceives(0.5f));
  EXPECT_TRUE(lines_.empty());
}

INSTANTIATE_TEST_SUITE_P(AudioPlayer, PlayedLayout, testing::Values(Layout{8000, 1}, Layout{44100, 2}),
                         [](const auto& row) {
                           return std::to_string(row.param.frequency) + "Hz" + std::to_string(row.param.channels);
                         });

TEST_F(AudioPlayerTest, EveryPlayerSharesOneDeviceThatLettingGoNeverCloses) {
  const fs::path file = dir_ / "tone.wav";
  writeWav(file, 16384);
  auto first = playerFor(file);
  auto second = playerFor(file);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(openHandlesOn(diskFile()), 0);  // nothing opens before a play
  first->play();
  AudioOutputAccess::settle();
  EXPECT_EQ(openHandlesOn(diskFile()), 1);
  second->play();
  first->play();
  AudioOutputAccess::settle();
  EXPECT_EQ(openHandlesOn(diskFile()), 1);
  // Closing a device waits for its audio thread: letting go of a player must not.
  first.reset();
  second.reset();
  EXPECT_EQ(openHandlesOn(diskFile()), 1);
  AudioOutputAccess::close();
  EXPECT_EQ(openHandlesOn(diskFile()), 0);
}

// Each live player's latest sound is in the mix, and only that: every sound here lasts
// ten seconds, so a sound left in the mix would change every sum that follows.
TEST_F(AudioPlayerTest, TheMixHoldsTheLatestSoundOfEachLivePlayer) {
  const auto longSound = [this](const char* name, std::int16_t value) {
    writeWav(dir_ / name, value, 80000);
    return playerFor(dir_ / name);
  };
  auto half = longSound("half.wav", 16384);
  const auto minusQuarter = longSound("minus_quarter.wav", -8192);
  const auto eighth = longSound("eighth.wav", 4096);
  ASSERT_TRUE(half && minusQuarter && eighth);

  half->play();
  ASSERT_TRUE(diskFileReceives(0.5f));
  minusQuarter->play();
  EXPECT_TRUE(diskFileReceives(0.25f));  // both at once
  half.reset();
  EXPECT_TRUE(diskFileReceives(-0.25f));  // the one let go is silent
  minusQuarter->play();
  eighth->play();
  EXPECT_TRUE(diskFileReceives(-0.125f));  // playing again replaces the player's earlier sound
  EXPECT_TRUE(lines_.empty());
}

TEST_F(AudioPlayerTest, ADeviceThatCannotOpenIsSilenceWithoutALine) {
  const fs::path file = dir_ / "tone.wav";
  writeWav(file, 16384);
  const auto player = playerFor(file);
  ASSERT_NE(player, nullptr);

  std::ofstream(dir_ / "blocker") << "x";
  setenv("SDL_DISKAUDIOFILE", (dir_ / "blocker" / "played.raw").c_str(), 1);
  player->play();
  AudioOutputAccess::settle();
  EXPECT_TRUE(lines_.empty());

  // Nothing sticks: once a device opens again, the same player plays.
  setenv("SDL_DISKAUDIOFILE", diskFile().c_str(), 1);
  player->play();
  EXPECT_TRUE(diskFileReceives(0.5f));
}

// Opens once and stays open; threads wait for it with a deadline.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  bool waitOpen() {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Each device the output closes is held closing until `mayClose` opens; `closing` opens
// when one begins to close.
struct HeldClose {
  std::shared_ptr<Gate> closing = std::make_shared<Gate>();
  std::shared_ptr<Gate> mayClose = std::make_shared<Gate>();
};

HeldClose holdEachClose() {
  HeldClose held;
  AudioOutputAccess::setClosingHook([closing = held.closing, mayClose = held.mayClose] {
    closing->open();
    mayClose->waitOpen();
  });
  return held;
}

// Two short sounds and an output that closes as soon as its mix falls silent. Each sound
// is 2000 frames at 8000 Hz, mono, as the device is asked for: every sample reaches the
// disk file unconverted but for the float, so a whole sound is exactly 2000 samples of
// its value.
class QuietOutputTest : public AudioPlayerTest {
 protected:
  static constexpr size_t kFrames = 2000;

  void SetUp() override {
    AudioPlayerTest::SetUp();
    AudioOutputAccess::setIdleDelay(std::chrono::milliseconds(0));
    writeWav(dir_ / "half.wav", 16384, kFrames);
    writeWav(dir_ / "minus_quarter.wav", -8192, kFrames);
    half_ = playerFor(dir_ / "half.wav");
    minusQuarter_ = playerFor(dir_ / "minus_quarter.wav");
    ASSERT_TRUE(half_ && minusQuarter_);
  }

  // Waits for a device to have played into `file` and closed, then says whether `sample`
  // is in it exactly as often as a whole sound has it.
  static testing::AssertionResult playedWholeThenClosed(const fs::path& file, float sample) {
    if (eventually([&] { return openHandlesOn(file) == 0 && samplesIn(file, sample) == kFrames; })) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << samplesIn(file, sample) << " of " << kFrames << " samples, "
                                       << openHandlesOn(file) << " device(s) open";
  }

  std::shared_ptr<AudioPlayer> half_;
  std::shared_ptr<AudioPlayer> minusQuarter_;
};

TEST_F(QuietOutputTest, TheDeviceClosesWhenTheMixFallsSilentAndTheNextPlayOpensOneAndIsHeardWhole) {
  // The player still holds its sound: the mix, not the player, says when it ended.
  half_->play();
  EXPECT_TRUE(playedWholeThenClosed(diskFile(), 0.5f));

  // SDL's disk driver opens the file named when a device opens.
  const fs::path next = dir_ / "next.raw";
  setenv("SDL_DISKAUDIOFILE", next.c_str(), 1);
  minusQuarter_->play();
  EXPECT_TRUE(playedWholeThenClosed(next, -0.25f));
  EXPECT_EQ(samplesIn(diskFile(), 0.5f), kFrames);
  EXPECT_TRUE(lines_.empty());
}

// The device is held closing (as SDL holds it while its audio thread ends) when the next
// sound comes: the sound must neither join the closing device's mix nor be dropped.
TEST_F(QuietOutputTest, ASoundPlayedWhileTheDeviceClosesIsPlayedWholeOnTheNextDevice) {
  const HeldClose held = holdEachClose();

  half_->play();
  ASSERT_TRUE(held.closing->waitOpen()) << "the device never began to close";
  minusQuarter_->play();
  const fs::path next = dir_ / "next.raw";
  setenv("SDL_DISKAUDIOFILE", next.c_str(), 1);
  held.mayClose->open();

  EXPECT_TRUE(playedWholeThenClosed(next, -0.25f));
  EXPECT_EQ(samplesIn(diskFile(), 0.5f), kFrames);
  EXPECT_EQ(samplesIn(diskFile(), -0.25f), 0U);
  EXPECT_TRUE(lines_.empty());
}

// Whether SDL says, within a few seconds, that an open device was lost. Starting SDL's
// audio, as the output's thread does, starts its event queue too.
bool sdlReportsADeviceLost() {
  return tumbix::testing_support::eventually([] {
    SDL_Event event;
    return SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_AUDIODEVICEREMOVED, SDL_AUDIODEVICEREMOVED) > 0;
  });
}

// A device lost while open (SDL's disk driver cannot write into /dev/full) is closed when
// the next sound comes. The player that played that sound is let go while the device is
// held closing: nothing is left pending, so nothing is read and no device opens.
TEST_F(AudioPlayerTest, TheOnlyPendingSoundLetGoWhileALostDeviceClosesOpensNoDevice) {
  const fs::path file = dir_ / "tone.wav";
  writeWav(file, 16384);
  const auto first = playerFor(file);
  auto second = playerFor(file);
  ASSERT_TRUE(first && second);
  setenv("SDL_DISKAUDIOFILE", "/dev/full", 1);
  first->play();
  AudioOutputAccess::settle();
  ASSERT_TRUE(sdlReportsADeviceLost()) << "SDL kept the device writing into /dev/full";

  const HeldClose held = holdEachClose();
  second->play();
  ASSERT_TRUE(held.closing->waitOpen()) << "the lost device was never closed";
  second.reset();
  setenv("SDL_DISKAUDIOFILE", diskFile().c_str(), 1);
  held.mayClose->open();
  AudioOutputAccess::settle();
  EXPECT_EQ(openHandlesOn("/dev/full"), 0);
  EXPECT_EQ(openHandlesOn(diskFile()), 0);

  // The output is none the worse: the next play opens a device and is heard.
  first->play();
  EXPECT_TRUE(diskFileReceives(0.5f));
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
