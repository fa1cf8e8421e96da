#pragma once

#include <QImage>
#include <QString>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/models/animation_clip.h"
#include "app/models/character_definition.h"
#include "app/platform/bundle.h"
#include "app/platform/sprite/view.h"
#include "app/scene/pet_scene.h"

namespace tumbix::testing {

// A bundle's resources directory of its own, removed at the end of the test.
class TempBundle {
 public:
  TempBundle() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pet-scene-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~TempBundle() { std::filesystem::remove_all(root_); }
  TempBundle(const TempBundle&) = delete;
  TempBundle& operator=(const TempBundle&) = delete;

  Bundle bundle() const { return Bundle(root_); }
  const std::filesystem::path& root() const { return root_; }

  void writeImage(const std::filesystem::path& relative, int width, int height) const {
    std::filesystem::create_directories((root_ / relative).parent_path());
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::red);
    image.save(QString::fromStdString((root_ / relative).string()), "PNG");
  }

  void writeText(const std::filesystem::path& relative, const std::string& text) const {
    std::filesystem::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }

  // Every frame of the clip, each `width` x `height` pixels.
  void writeClip(const AnimationClip& clip, int width, int height) const {
    for (std::int64_t n = 1; n <= clip.frameCount; ++n) {
      std::string digits = std::to_string(n);
      digits.insert(0, digits.size() < 4 ? 4 - digits.size() : 0, '0');
      writeImage(std::filesystem::path(clip.resourceSubdirectory) / (clip.filePrefix + "_" + digits + ".png"),
                 width, height);
    }
  }

 private:
  std::filesystem::path root_;
};

// Frames of 50 x 60 pixels make a sprite 100 points wide. The walk clip's own frame
// duration differs from the walk's fixed pace on purpose.
inline const AnimationClip kWalkClip{"Characters/fx/walk", "fx_walk", 4, 0.2};
inline const AnimationClip kRunClip{"Characters/fx/run", "fx_run", 3, 0.05};
inline const AnimationClip kCornerClip{"Characters/fx/corner", "fx_corner", 2, 0.08};
inline const AnimationClip kAttackClip{"Characters/fx/attack", "fx_attack", 2, 0.1};

inline CharacterDefinition fixtureCharacter() {
  return {.id = "fx",
          .displayName = "Fixture",
          .animations = {{PetBehaviorState::idleWalk, kWalkClip},
                         {PetBehaviorState::scaredRun, kRunClip},
                         {PetBehaviorState::cornerLoop, kCornerClip},
                         {PetBehaviorState::attack, kAttackClip}}};
}

// A presented scene over the fixture character's frames.
struct Stage {
  explicit Stage(sprite::Size size = {1000, 600}) : view(size) {
    for (const auto& clip : {kWalkClip, kRunClip, kCornerClip, kAttackClip}) files.writeClip(clip, 50, 60);
    scene = PetScene::create(size, files.bundle());
    view.presentScene(scene);
  }

  // Puts the pet at x, standing on the ground line.
  void placeAt(double x) const { scene->petNode->setPosition({x, scene->groundLineY(120)}); }
  std::vector<sprite::Texture> frames(const AnimationClip& clip) const { return scene->textures(clip); }
  std::vector<std::string> keys() const { return scene->petNode->actionKeys(); }

  TempBundle files;
  sprite::View view;
  std::shared_ptr<PetScene> scene;
};

}  // namespace tumbix::testing
