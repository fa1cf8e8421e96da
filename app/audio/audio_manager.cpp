#include "app/audio/audio_manager.h"

#include <string_view>
#include <variant>

#include "app/platform/diagnostics.h"

namespace tumbix {
namespace {

// Resource paths are split as text rather than as std::filesystem paths: trailing
// slashes do not make an empty last component, repeated slashes count as one, and a
// path with no slash has an empty directory part.
std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path;
}

std::string_view lastPathComponent(std::string_view path) {
  path = withoutTrailingSlashes(path);
  if (path == "/") return path;
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view deletingLastPathComponent(std::string_view path) {
  path = withoutTrailingSlashes(path);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return withoutTrailingSlashes(path.substr(0, slash + 1));
}

}  // namespace

AudioManager::AudioManager(Bundle bundle) : bundle_(std::move(bundle)) {}

void AudioManager::playReactionSound() {
  if (isMuted) return;

  const std::string_view fileName = lastPathComponent(currentSoundResourcePath);
  auto url = bundle_.urlForResource(fileName, "", deletingLastPathComponent(currentSoundResourcePath));
  if (!url) url = bundle_.urlForResource(fileName);
  if (!url) {
    printLine("AudioManager: " + currentSoundResourcePath + " not found in bundle, using NSSound fallback.");
    fallbackSound_ = SystemSound::named("Basso");
    if (fallbackSound_) fallbackSound_->play();
    return;
  }

  auto created = AudioPlayer::create(*url);
  if (const auto* error = std::get_if<std::string>(&created)) {
    printLine("AudioManager: Failed to play " + currentSoundResourcePath + ": " + *error);
    return;
  }
  audioPlayer = std::get<std::shared_ptr<AudioPlayer>>(std::move(created));
  audioPlayer->play();
}

}  // namespace tumbix
