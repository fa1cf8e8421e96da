#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tumbix {

// The user's settings: a typed key-value store kept in one JSON file in the user's
// config directory. A number, a flag and a text stay apart: asking for a number where
// a text is stored finds nothing. The file is read once, when the store is made; each
// write replaces it atomically, so a crash never leaves it half written.
class UserDefaults {
 public:
  using Value = std::variant<double, bool, std::string>;

  // The app's store: $XDG_CONFIG_HOME/tumbix/settings.json, else ~/.config/tumbix/settings.json.
  static UserDefaults& standard();

  // A store on the given file. An unreadable or corrupt file gives an empty store, says
  // so in one diagnostic line, and is kept aside (renamed) rather than overwritten.
  explicit UserDefaults(std::filesystem::path file);

  std::optional<double> doubleForKey(std::string_view key) const;
  std::optional<bool> boolForKey(std::string_view key) const;
  std::optional<std::string> stringForKey(std::string_view key) const;
  bool hasKey(std::string_view key) const;

  // Stores the value and writes the whole store to disk. A failed write keeps the value
  // in memory and is not reported to the caller; the first of a run of failed writes
  // says so in one diagnostic line.
  void set(std::string_view key, Value value);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::map<std::string, Value, std::less<>> values_;
  // Entries of other JSON kinds (arrays, objects, null): invisible to the getters, but
  // written back as they were so that a write does not drop what a user put there.
  std::map<std::string, std::string, std::less<>> otherValues_;
  // False when a corrupt file could not be moved aside: writing would destroy it.
  bool writable_ = true;
  bool writeFailing_ = false;
};

}  // namespace tumbix
