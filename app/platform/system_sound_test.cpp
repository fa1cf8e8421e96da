#include "app/platform/system_sound.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/platform/audio_test_support.h"

namespace {

namespace fs = std::filesystem;
using tumbix::SystemSound;
using tumbix::testing_support::SoundTest;
using tumbix::testing_support::writeWav;

// Points the XDG data directories into the test's own directory, so the machine's real
// sound themes play no part.
class SystemSoundTest : public SoundTest {
 protected:
  void SetUp() override {
    SoundTest::SetUp();
    setenv("HOME", (dir_ / "home").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    setenv("XDG_DATA_DIRS", (dir_ / "nowhere").c_str(), 1);
  }
};

struct Search {
  const char* description;
  std::vector<const char*> wavs;  // relative to the test's directory
  std::optional<const char*> dataHome;
  std::vector<const char*> dataDirs;
  std::optional<const char*> found;
};

void PrintTo(const Search& search, std::ostream* out) { *out << search.description; }

class SoundSearch : public SystemSoundTest, public testing::WithParamInterface<Search> {};

TEST_P(SoundSearch, FindsTheFirstMatchInDirectoryOrder) {
  const Search& search = GetParam();
  for (const char* wav : search.wavs) writeWav(dir_ / wav, 100);
  if (search.dataHome) setenv("XDG_DATA_HOME", (dir_ / *search.dataHome).c_str(), 1);
  if (!search.dataDirs.empty()) {
    std::string joined;
    for (const char* d : search.dataDirs) joined += (joined.empty() ? "" : ":") + (dir_ / d).string();
    setenv("XDG_DATA_DIRS", joined.c_str(), 1);
  }

  const auto sound = SystemSound::named("Basso");
  if (search.found) {
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(sound->file(), dir_ / *search.found);
  } else {
    EXPECT_EQ(sound, nullptr) << sound->file();
  }
}

INSTANTIATE_TEST_SUITE_P(
    SystemSound, SoundSearch,
    testing::Values(
        Search{"nested deep in the data home", {"data/sounds/theme/stereo/Basso.wav"}, "data", {},
               "data/sounds/theme/stereo/Basso.wav"},
        Search{"data home defaults under HOME", {"home/.local/share/sounds/Basso.wav"}, {}, {},
               "home/.local/share/sounds/Basso.wav"},
        Search{"data home before the data dirs", {"sys/sounds/Basso.wav", "data/sounds/x/Basso.wav"}, "data",
               {"sys"}, "data/sounds/x/Basso.wav"},
        Search{"data dirs in their order", {"second/sounds/Basso.wav", "first/sounds/Basso.wav"}, {},
               {"first", "second"}, "first/sounds/Basso.wav"},
        Search{"a later data dir when earlier ones lack it", {"second/sounds/Basso.wav"}, {},
               {"first", "second"}, "second/sounds/Basso.wav"},
        Search{"path order within one directory", {"data/sounds/b/Basso.wav", "data/sounds/a/z/Basso.wav"},
               "data", {}, "data/sounds/a/z/Basso.wav"},
        Search{"only inside a sounds directory", {"data/Basso.wav", "sys/Basso.wav"}, "data", {"sys"},
               std::nullopt},
        Search{"exact name and extension", {"data/sounds/basso.wav", "data/sounds/Basso.oga"}, "data", {},
               std::nullopt}));

TEST_F(SystemSoundTest, NothingForNamesThatAreNotAFileNameOrFilesThatAreNotSound) {
  writeWav(dir_ / "data/sounds/Basso.wav", 100);
  writeWav(dir_ / "data/Escape.wav", 100);
  std::ofstream(dir_ / "data/sounds/Noise.wav") << "not a sound";
  setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  ASSERT_NE(SystemSound::named("Basso"), nullptr);
  for (const char* name : {"", "../Escape", "x/../../Escape", "Noise", "Absent"}) {
    EXPECT_EQ(SystemSound::named(name), nullptr) << name;
  }
}

TEST_F(SystemSoundTest, PlaysLikeAnAudioPlayer) {
  writeWav(dir_ / "data/sounds/Basso.wav", -8192);
  setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  const auto sound = SystemSound::named("Basso");
  ASSERT_NE(sound, nullptr);
  sound->play();
  EXPECT_TRUE(diskFileReceives(-0.25f));
}

}  // namespace
