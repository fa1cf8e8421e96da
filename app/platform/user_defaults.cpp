#include "app/platform/user_defaults.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/platform/diagnostics.h"

namespace tumbix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string errnoText(int error) { return std::generic_category().message(error); }

// The whole file, or the errno that stopped the reading.
struct FileContents {
  std::string bytes;
  int error = 0;
};

FileContents readWhole(const fs::path& file) {
  FileContents result;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      result.bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      result.error = errno;
      break;
    }
  }
  ::close(fd);
  return result;
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The settings directory holds nothing for other users, so each missing level is made
// private, the way the XDG base-directory rules ask.
bool makeDirectories(const fs::path& directory) {
  if (directory.empty()) return true;
  struct stat st {};
  if (::stat(directory.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (errno != ENOENT) return false;
  if (directory.has_parent_path() && directory.parent_path() != directory &&
      !makeDirectories(directory.parent_path())) {
    return false;
  }
  return ::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST;
}

// Replaces `file` with `bytes` so that after a crash the file holds either the old
// store or the new one, never a mix, and the new one survives a power cut once this
// returns. On failure errno says why and no temporary file is left.
bool writeDurably(const fs::path& file, const std::string& bytes) {
  const fs::path directory = file.parent_path();
  if (!makeDirectories(directory)) return false;

  std::string temporary = (directory / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temporary.c_str(), file.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    errno = error;
    return false;
  }
  // The rename itself is only durable once the directory's entry is on disk.
  const int dirFd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// Renames the unusable file to a name no earlier copy holds, so neither it nor an
// older one is overwritten. The new path, or nothing when it could not be moved.
std::optional<fs::path> keepAside(const fs::path& file, int& error) {
  const std::string base = file.string() + ".corrupt-" + utcStamp();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path target = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (::rename(file.c_str(), target.c_str()) == 0) return target;
    error = errno;
    return std::nullopt;
  }
  error = EEXIST;
  return std::nullopt;
}

// Containers nested deeper than this make the file unreadable. Writing the store back
// recurses once per level, so a file nested a hundred thousand deep would overflow the
// stack at every start; no settings file a person writes comes near this.
constexpr int kMaxDepth = 512;

struct TooDeep {};

// The parser reports, at the start of each array or object, how many containers
// enclose it.
bool boundDepth(int depth, json::parse_event_t event, json&) {
  if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
      depth >= kMaxDepth) {
    throw TooDeep{};
  }
  return true;
}

// The whole store as it goes into the file.
std::string serialize(const std::map<std::string, UserDefaults::Value, std::less<>>& values,
                      const std::map<std::string, std::string, std::less<>>& otherValues) {
  json document = json::object();
  for (const auto& [k, raw] : otherValues) document[k] = json::parse(raw);
  for (const auto& [k, v] : values) {
    std::visit([&document, &k](const auto& held) { document[k] = held; }, v);
  }
  // Text that is not valid UTF-8 is stored with replacement characters rather than
  // making the whole write fail.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// nlohmann's messages start with an exception tag that tells the user nothing.
std::string parseReason(const json::exception& e) {
  std::string text = e.what();
  if (const auto end = text.find("] "); text.starts_with("[json.exception.") && end != std::string::npos) {
    text.erase(0, end + 2);
  }
  return text;
}

fs::path standardFile() {
  // Relative values are to be ignored, as the XDG base-directory rules say.
  if (const char* config = ::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    return fs::path(config) / "tumbix" / "settings.json";
  }
  const char* home = ::getenv("HOME");
  return fs::path(home && home[0] ? home : "/") / ".config" / "tumbix" / "settings.json";
}

}  // namespace

UserDefaults& UserDefaults::standard() {
  static UserDefaults defaults(standardFile());
  return defaults;
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
  const FileContents contents = readWhole(file_);
  // No file yet, or no directory where it would be: a first start, nothing to say.
  if (contents.error == ENOENT || contents.error == ENOTDIR) return;

  std::string reason;
  if (contents.error != 0) {
    reason = errnoText(contents.error);
  } else {
    try {
      const json document = json::parse(contents.bytes, boundDepth);
      if (document.is_object()) {
        for (const auto& [key, value] : document.items()) {
          if (value.is_number()) {
            values_.emplace(key, value.get<double>());
          } else if (value.is_boolean()) {
            values_.emplace(key, value.get<bool>());
          } else if (value.is_string()) {
            values_.emplace(key, value.get<std::string>());
          } else {
            otherValues_.emplace(key, value.dump());
          }
        }
        return;
      }
      reason = "not a JSON object";
    } catch (const json::exception& e) {
      reason = parseReason(e);
    } catch (const TooDeep&) {
      reason = "nested more than " + std::to_string(kMaxDepth) + " levels deep";
    }
  }

  int error = 0;
  const auto aside = keepAside(file_, error);
  std::string line = "UserDefaults: " + file_.string() + " is unreadable (" + reason + "); starting from defaults, ";
  if (aside) {
    line += "kept as " + aside->string();
  } else {
    // Writing now would destroy the only copy of what the user had: stay in memory.
    writable_ = false;
    line += "could not keep it aside (" + errnoText(error) + "), so settings will not be saved";
  }
  printLine(line);
}

std::optional<double> UserDefaults::doubleForKey(std::string_view key) const {
  const auto found = values_.find(key);
  if (found == values_.end() || !std::holds_alternative<double>(found->second)) return std::nullopt;
  return std::get<double>(found->second);
}

std::optional<bool> UserDefaults::boolForKey(std::string_view key) const {
  const auto found = values_.find(key);
  if (found == values_.end() || !std::holds_alternative<bool>(found->second)) return std::nullopt;
  return std::get<bool>(found->second);
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  const auto found = values_.find(key);
  if (found == values_.end() || !std::holds_alternative<std::string>(found->second)) return std::nullopt;
  return std::get<std::string>(found->second);
}

bool UserDefaults::hasKey(std::string_view key) const { return values_.find(key) != values_.end(); }

UserDefaults::~UserDefaults() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void UserDefaults::set(std::string_view key, Value value) {
  std::unique_lock lock(mutex_);
  if (const auto other = otherValues_.find(key); other != otherValues_.end()) otherValues_.erase(other);
  values_.insert_or_assign(std::string(key), std::move(value));
  if (!writable_) return;
  ++requested_;
  if (!writer_.joinable()) {
    try {
      writer_ = std::thread([this] { writeLoop(); });
    } catch (const std::system_error&) {
      writeNewest(lock);  // no thread to spare: write on the spot rather than not at all
      return;
    }
  }
  changed_.notify_all();
}

void UserDefaults::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t wanted = requested_;
  changed_.wait(lock, [this, wanted] { return written_ >= wanted; });
}

// Each round writes the newest values: the changes made while a write waits for the disk
// are all taken by the next one. Before it ends, the writer writes what is still due.
void UserDefaults::writeLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return written_ != requested_ || stopping_; });
    if (written_ == requested_) return;
    writeNewest(lock);
  }
}

void UserDefaults::writeNewest(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t taken = requested_;
  const Values values = values_;
  const OtherValues otherValues = otherValues_;
  lock.unlock();

  const bool ok = writeDurably(file_, serialize(values, otherValues));
  const int error = errno;
  // One line per run of failures: a slider dragged on a full disk must not flood the log.
  if (!ok && !writeFailing_) {
    printLine("UserDefaults: could not save " + file_.string() + " (" + errnoText(error) +
              "); settings are kept for this session only");
  }
  writeFailing_ = !ok;

  lock.lock();
  written_ = taken;
  changed_.notify_all();
}

}  // namespace tumbix
