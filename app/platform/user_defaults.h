#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace tumbix {

// The user's settings: a typed key-value store kept in one JSON file in the user's
// config directory. A number, a flag and a text stay apart: asking for a number where
// a text is stored finds nothing. The file is read once, when the store is made; each
// write replaces it atomically, so a crash never leaves it half written.
//
// Writing waits for the disk (fsync), so it happens on a thread of the store's own: a
// dragged slider would otherwise stall the caller at every step. The store is used from
// one thread (the main thread); only its writer runs beside it.
class UserDefaults {
 public:
  using Value = std::variant<double, bool, std::string>;

  // The app's store: $XDG_CONFIG_HOME/tumbix/settings.json, else ~/.config/tumbix/settings.json.
  static UserDefaults& standard();

  // A store on the given file. An unreadable or corrupt file (also anything but a regular
  // file, or one far larger than settings grow) gives an empty store, says so in one
  // diagnostic line, and is kept aside (renamed) rather than overwritten. A symbolic link
  // is followed, and a write replaces the file it ends at, so the link stays. Temporary
  // files that killed writes left beside the file are removed.
  explicit UserDefaults(std::filesystem::path file);
  // Waits until everything set has been written.
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  std::optional<double> doubleForKey(std::string_view key) const;
  std::optional<bool> boolForKey(std::string_view key) const;
  std::optional<std::string> stringForKey(std::string_view key) const;
  bool hasKey(std::string_view key) const;

  // Stores the value and has the whole store written to disk, at once unless a write is
  // under way; the write that follows it takes the newest values, so a burst of changes
  // costs one or two writes. A failed write keeps the value in memory and is not
  // reported to the caller; the first of a run of failed writes says so in one
  // diagnostic line.
  void set(std::string_view key, Value value);

  // Returns once everything set so far is on disk, or its write has failed. Called when
  // the app terminates, so that the last change survives the exit.
  void flush();

  const std::filesystem::path& file() const { return file_; }

 private:
  using Values = std::map<std::string, Value, std::less<>>;
  // Each entry read from the file and not set since, as the text it had there: written
  // back as it stood, so that a write changes only what was set. This keeps what the
  // getters cannot hold (arrays, objects, null, a number beyond a double) and the exact
  // digits of a number a double rounds.
  using Texts = std::map<std::string, std::string, std::less<>>;

  void writeLoop();
  // Called and returns with mutex_ held; releases it while the file is written.
  void writeNewest(std::unique_lock<std::mutex>& lock);

  std::filesystem::path file_;
  // Changed under mutex_ (the writer copies them under it); read by the getters without
  // it, since only the owning thread changes them.
  Values values_;
  Texts storedTexts_;
  // False when a corrupt file could not be moved aside: writing would destroy it.
  bool writable_ = true;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t requested_ = 0;  // changes made, counted; under mutex_
  std::uint64_t written_ = 0;    // changes the writer has dealt with; under mutex_
  bool stopping_ = false;        // under mutex_
  bool writeFailing_ = false;    // the writer's own (or the caller's, when no writer could start)
  std::thread writer_;           // started by the first change
};

}  // namespace tumbix
