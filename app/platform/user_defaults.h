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
// a text is stored finds nothing. The getters see the file as it was when the store was
// made, and what this store set since.
//
// Several processes may share the file, and the user may edit it while the app runs, so
// a save reads the file again and changes in it only the keys this store set since its
// last save; every other byte stays as it is on disk then. Each save replaces the file
// atomically, so a crash never leaves it half written, and keeps its permission bits;
// the file is a new one, so other hard links to the old one keep the old contents.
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
  // is followed, and a save replaces the file it ends at, so the link stays; a corrupt
  // file behind a link is kept aside beside it. Temporary files that killed saves left
  // beside the file are removed.
  explicit UserDefaults(std::filesystem::path file);
  // Waits until everything set has been written.
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  std::optional<double> doubleForKey(std::string_view key) const;
  std::optional<bool> boolForKey(std::string_view key) const;
  std::optional<std::string> stringForKey(std::string_view key) const;
  bool hasKey(std::string_view key) const;

  // Stores the value and has it saved, at once unless a save is under way; the save that
  // follows it takes the newest values, so a burst of changes costs one or two saves. A
  // failed save (also one that would make the file larger than the store reads) keeps
  // the value in memory, is not reported to the caller and leaves the file as it was;
  // the next save tries again. The first of a run of failed saves says so in one
  // diagnostic line.
  void set(std::string_view key, Value value);

  // Returns once everything set so far is on disk, or its write has failed. Called when
  // the app terminates, so that the last change survives the exit.
  void flush();

  const std::filesystem::path& file() const { return file_; }

 private:
  using Values = std::map<std::string, Value, std::less<>>;
  struct Unsaved {
    Value value;
    std::uint64_t setAt;  // the count of changes when it was set
  };

  void writeLoop();
  // Called and returns with mutex_ held; releases it while the file is written.
  void writeNewest(std::unique_lock<std::mutex>& lock);

  std::filesystem::path file_;
  // Read and changed by the owning thread only.
  Values values_;
  // The keys set since the last save that succeeded; under mutex_.
  std::map<std::string, Unsaved, std::less<>> unsaved_;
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
