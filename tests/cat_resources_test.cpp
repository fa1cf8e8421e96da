// The cat's frames and reaction sound as the bundle carries them: what the scene and
// the audio player will load by the names the character definition gives.
#include <SDL.h>
#include <gtest/gtest.h>

#include <QImage>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/models/character_definition.h"

namespace {

namespace fs = std::filesystem;

const fs::path kResources = TUMBIX_RESOURCES;
constexpr int kFrameHeight = 240;  // twice the 120-point sprite

TEST(CatResources, EveryFrameDecodesWithAlphaAndStandsOnTheBaseline) {
  const tumbix::CharacterDefinition& cat = tumbix::CharacterDefinition::cat();
  ASSERT_FALSE(cat.animations.empty());
  for (const auto& [state, clip] : cat.animations) {
    QSize clipSize;
    for (std::int64_t i = 1; i <= clip.frameCount; ++i) {
      char name[128];
      std::snprintf(name, sizeof name, "%s_%04lld.png", clip.filePrefix.c_str(), static_cast<long long>(i));
      const fs::path path = kResources / clip.resourceSubdirectory / name;
      SCOPED_TRACE(path.string());
      ASSERT_TRUE(fs::is_regular_file(path));
      const QImage image(QString::fromStdString(path.string()));
      ASSERT_FALSE(image.isNull());
      EXPECT_TRUE(image.hasAlphaChannel());
      EXPECT_EQ(image.height(), kFrameHeight);
      if (i == 1) clipSize = image.size();
      EXPECT_EQ(image.size(), clipSize) << "frames of one clip differ in size";
      // The scene stands every frame on the same line, so paws must reach the last row.
      int opaque = 0;
      for (int x = 0; x < image.width(); ++x) opaque += qAlpha(image.pixel(x, image.height() - 1)) == 255;
      EXPECT_GT(opaque, 0) << "nothing touches the bottom row";
      EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "the background is not transparent";
    }
  }
}

TEST(CatResources, ReactionSoundIsAShortMono16BitClipWithoutClicks) {
  const fs::path path = kResources / tumbix::CharacterDefinition::cat().reactionSoundResourcePath;
  SDL_AudioSpec audio{};
  Uint8* buffer = nullptr;
  Uint32 bytes = 0;
  ASSERT_NE(SDL_LoadWAV(path.string().c_str(), &audio, &buffer, &bytes), nullptr) << SDL_GetError();
  const int frameBytes = audio.channels * SDL_AUDIO_BITSIZE(audio.format) / 8;
  const double seconds = static_cast<double>(bytes) / (audio.freq * frameBytes);
  const auto* samples = reinterpret_cast<const Sint16*>(buffer);
  const std::size_t count = bytes / sizeof(Sint16);
  const int first = count > 0 ? samples[0] : 99999;
  const int last = count > 0 ? samples[count - 1] : 99999;
  SDL_FreeWAV(buffer);

  EXPECT_EQ(audio.channels, 1);
  EXPECT_EQ(audio.format, AUDIO_S16LSB);
  EXPECT_GT(seconds, 0.1);
  EXPECT_LT(seconds, 1.0);
  // A sound that starts or stops away from zero clicks.
  EXPECT_LE(std::abs(first), 64);
  EXPECT_LE(std::abs(last), 64);
}

}  // namespace
