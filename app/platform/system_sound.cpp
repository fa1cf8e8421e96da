#include "app/platform/system_sound.h"

#include <stdlib.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tumbix {
namespace {

namespace fs = std::filesystem;

// The XDG base-directory rules: unset or empty variables take their defaults, and
// relative entries are ignored.
std::vector<fs::path> soundDirectories() {
  std::vector<fs::path> directories;
  if (const char* dataHome = ::getenv("XDG_DATA_HOME"); dataHome && dataHome[0] == '/') {
    directories.emplace_back(fs::path(dataHome) / "sounds");
  } else if (const char* home = ::getenv("HOME"); home && home[0] == '/') {
    directories.emplace_back(fs::path(home) / ".local/share/sounds");
  }
  const char* dataDirs = ::getenv("XDG_DATA_DIRS");
  std::string_view list = dataDirs && dataDirs[0] ? dataDirs : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    const auto colon = list.find(':');
    const std::string_view entry = list.substr(0, colon);
    if (entry.starts_with('/')) directories.emplace_back(fs::path(entry) / "sounds");
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  return directories;
}

// Walks the whole tree (themes nest their sounds by theme and channel layout) and takes
// the first match in path order, so the choice does not depend on directory order.
// Linked directories are not followed: a theme linking to its parent would never end.
std::optional<fs::path> findIn(const fs::path& directory, const std::string& fileName) {
  std::optional<fs::path> best;
  std::error_code error;
  fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code statusError;
    if (it->path().filename() == fileName && it->is_regular_file(statusError) && (!best || it->path() < *best)) {
      best = it->path();
    }
  }
  return best;
}

}  // namespace

SystemSound::SystemSound(std::shared_ptr<AudioPlayer> player) : player_(std::move(player)) {}

std::shared_ptr<SystemSound> SystemSound::named(std::string_view name) {
  // A name is one file name, never a path into or out of the sound directories.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return nullptr;
  }
  const std::string fileName = std::string(name) + ".wav";
  for (const auto& directory : soundDirectories()) {
    const auto file = findIn(directory, fileName);
    if (!file) continue;
    auto created = AudioPlayer::create(*file);
    auto* player = std::get_if<std::shared_ptr<AudioPlayer>>(&created);
    if (player == nullptr) return nullptr;
    return std::shared_ptr<SystemSound>(new SystemSound(std::move(*player)));
  }
  return nullptr;
}

void SystemSound::play() { player_->play(); }

}  // namespace tumbix
