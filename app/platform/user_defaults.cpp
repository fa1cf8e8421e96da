#include "app/platform/user_defaults.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "app/platform/diagnostics.h"

namespace tumbix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string errnoText(int error) { return std::generic_category().message(error); }

// No settings file a person keeps comes near this; a larger one is taken for something
// else that ended up at the path.
constexpr off_t kMaxFileBytes = 1 << 20;

// The whole file, or what stopped the reading: an errno, or why the file is no settings
// file at all.
struct FileContents {
  std::string bytes;
  int error = 0;
  const char* unfit = nullptr;
  mode_t mode = 0;  // the file's permission bits, once it could be looked at
};

FileContents readWhole(const fs::path& file) {
  FileContents result;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer that never comes, before
  // the app has shown anything. A link is followed; what it ends at is checked below.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result.error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    result.error = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    // A device may never end (/dev/zero) and a socket or FIFO may never answer.
    result.unfit = "not a regular file";
  } else if (st.st_size > kMaxFileBytes) {
    result.unfit = "larger than 1 MiB";
  }
  result.mode = st.st_mode & 07777;
  char buffer[16384];
  while (result.error == 0 && !result.unfit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      result.bytes.append(buffer, static_cast<size_t>(n));
      // The file may have grown since fstat.
      if (result.bytes.size() > static_cast<size_t>(kMaxFileBytes)) result.unfit = "larger than 1 MiB";
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      result.error = errno;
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

// Where a write puts the store: the settings path itself or, when that is a symbolic link
// (a dotfiles folder is a common setup), the file its links end at, so that the link
// stays. A link may also end where no file is yet. A link that ends at anything else
// (a directory, a device, a loop of links) is replaced, as anything else at the path
// would be, so that no file is ever made beside a device in /dev.
fs::path writeTarget(const fs::path& file) {
  fs::path at = file;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return errno == ENOENT ? at : file;
    if (S_ISREG(st.st_mode)) return at;
    if (!S_ISLNK(st.st_mode)) return file;
    std::error_code error;
    const fs::path next = fs::read_symlink(at, error);
    if (error) return file;
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return file;
}

// Temporary files are named as mkostemp names them: the store's file name behind a dot,
// then ".tmp-" and six letters or digits. A user may keep files of his own beside the
// store under its name and a dot (a backup, a note); none is named like this.
std::string temporaryPrefix(const fs::path& target) { return "." + target.filename().string() + ".tmp-"; }

bool isTemporaryName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// A write killed in the middle leaves its temporary file behind, and nothing else would
// ever remove it. One that has not changed for a minute and that no writer holds locked
// is such a leftover: a writer locks its own until it has renamed it, so a write that
// is merely slow (a stalled network disk) keeps its file.
void removeStaleTemporaries(const fs::path& target) {
  const fs::path directory = target.parent_path();
  DIR* const listing = ::opendir(directory.empty() ? "." : directory.c_str());
  if (!listing) return;
  const int dirFd = ::dirfd(listing);
  const std::string prefix = temporaryPrefix(target);
  const std::time_t now = std::time(nullptr);
  while (const dirent* entry = ::readdir(listing)) {
    if (!isTemporaryName(entry->d_name, prefix)) continue;
    const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // A shared lock is refused while a writer holds its exclusive one, and, unlike an
    // exclusive lock, needs no write access on a network file system.
    const bool leftover = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > 60 &&
                          ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    // The name must still be this file's, not that of one a new write has just made.
    struct stat named {};
    if (leftover && ::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
        named.st_ino == st.st_ino) {
      ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(listing);
}

// The rename is only durable once the directory's entry is on disk; until then a power
// cut may bring back the old store, so a failure here fails the save. A file system
// that cannot sync a directory at all says EINVAL: nothing more can be done there.
bool syncDirectory(const fs::path& directory) {
  const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
  const int error = errno;
  ::close(fd);
  errno = error;
  return synced;
}

// Replaces `target` with `bytes` so that after a crash the file holds either the old
// store or the new one, never a mix, and the new one survives a power cut once this
// returns. The new file has the given permission bits. On failure errno says why and no
// temporary file is left.
//
// The new file is a new inode: other hard links to the old one keep the old contents.
// Writing into the old inode instead would keep them, but a crash in the middle would
// leave the store half written.
bool writeDurably(const fs::path& target, const std::string& bytes, mode_t mode) {
  const fs::path directory = target.parent_path();
  std::string temporary = (directory / (temporaryPrefix(target) + "XXXXXX")).string();
  // Close-on-exec: a child started meanwhile must not hold the file open.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // Held until the file has its final name; see removeStaleTemporaries.
  ::flock(fd, LOCK_EX | LOCK_NB);
  // mkostemp's 0600 is the mode of a new store. A file system without modes refuses;
  // the store is saved all the same, with the mode that file system gives every file.
  ::fchmod(fd, mode);
  const bool renamed = writeAll(fd, bytes) && ::fsync(fd) == 0 && ::rename(temporary.c_str(), target.c_str()) == 0;
  bool ok = renamed;
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!renamed) ::unlink(temporary.c_str());
  if (!ok) {
    errno = error;
    return false;
  }
  return syncDirectory(directory);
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

// Containers nested deeper than this make the file unreadable. Reading recurses once per
// level, so a file nested a hundred thousand deep would overflow the stack at every
// start; no settings file a person writes comes near this.
constexpr int kMaxDepth = 512;

struct TooDeep {};
struct NotJson {};
struct NotAnObject {};

// The parser reports, at the start of each array or object, how many containers
// enclose it.
bool boundDepth(int depth, json::parse_event_t event, json&) {
  if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
      depth >= kMaxDepth) {
    throw TooDeep{};
  }
  return true;
}

// One entry of the file's object, by where it lies in the text, so that a save can
// change its value and leave every other byte as it is.
struct Entry {
  std::string key;     // decoded
  size_t gapAt = 0;    // just after the '{' or ',' before it: the white space up to the key
  size_t keyAt = 0;    // the key's opening quote
  size_t valueAt = 0;  // the value's text is [valueAt, valueEnd)
  size_t valueEnd = 0;
};

// The file's object: its braces and its entries in the order of the text. A key given
// twice is there twice; the last one counts, as the parser has always had it.
struct Document {
  size_t openAt = 0;
  size_t closeAt = 0;
  std::vector<Entry> entries;
};

// Reads one JSON object, strictly, into its entries. nlohmann turns every number into a
// double or a 64-bit integer, losing digits on the way and refusing the whole file over
// one number beyond a double, so the structure is read here; each string is still
// checked and decoded by nlohmann, and each number the app asks for is converted by it,
// so that both mean what they always meant.
class ObjectReader {
 public:
  explicit ObjectReader(std::string_view text) : text_(text) {}

  // Throws NotJson, TooDeep or NotAnObject.
  Document document() {
    // The parser has always let a byte-order mark through.
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    Document result;
    skipSpace();
    const bool isObject = peek() == '{';
    result.openAt = at_;
    value(0, isObject ? &result : nullptr);
    result.closeAt = at_ - 1;
    skipSpace();
    if (at_ != text_.size()) throw NotJson{};
    if (!isObject) throw NotAnObject{};
    return result;
  }

 private:
  // A NUL byte never reaches here, so it can stand for the end.
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool isDigit() const { return peek() >= '0' && peek() <= '9'; }

  void skipSpace() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++at_;
  }

  void expect(char c) {
    if (peek() != c) throw NotJson{};
    ++at_;
  }

  // The top-level object collects its entries; everything else is only checked.
  void value(int depth, Document* document) {
    const char c = peek();
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) throw TooDeep{};
      container(depth, document);
    } else if (c == '"') {
      string();
    } else if (c == '-' || isDigit()) {
      number();
    } else {
      literal();
    }
  }

  void container(int depth, Document* document) {
    const char close = peek() == '{' ? '}' : ']';
    ++at_;
    size_t gapAt = at_;
    skipSpace();
    if (peek() == close) {
      ++at_;
      return;
    }
    for (;;) {
      const size_t keyAt = at_;
      std::string_view key;
      if (close == '}') {
        key = string();
        skipSpace();
        expect(':');
        skipSpace();
      }
      const size_t valueAt = at_;
      value(depth + 1, nullptr);
      if (document) {
        document->entries.push_back({json::parse(key).get<std::string>(), gapAt, keyAt, valueAt, at_});
      }
      skipSpace();
      if (peek() == close) {
        ++at_;
        return;
      }
      expect(',');
      gapAt = at_;
      skipSpace();
    }
  }

  // Finds the closing quote; what lies between (escapes, control characters, UTF-8) is
  // for nlohmann to judge.
  std::string_view string() {
    const size_t start = at_;
    expect('"');
    for (;;) {
      if (at_ >= text_.size()) throw NotJson{};
      const char c = text_[at_++];
      if (c == '"') break;
      if (c == '\\') ++at_;
    }
    const std::string_view token = text_.substr(start, at_ - start);
    if (!json::accept(token)) throw NotJson{};
    return token;
  }

  void number() {
    if (peek() == '-') ++at_;
    if (peek() == '0') {
      ++at_;
    } else {
      digits();
    }
    if (peek() == '.') {
      ++at_;
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      digits();
    }
  }

  void digits() {
    if (!isDigit()) throw NotJson{};
    while (isDigit()) ++at_;
  }

  void literal() {
    for (const std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(at_).starts_with(word)) {
        at_ += word.size();
        return;
      }
    }
    throw NotJson{};
  }

  std::string_view text_;
  size_t at_ = 0;
};

// nlohmann's messages start with an exception tag that tells the user nothing.
std::string parseReason(const json::exception& e) {
  std::string text = e.what();
  if (const auto end = text.find("] "); text.starts_with("[json.exception.") && end != std::string::npos) {
    text.erase(0, end + 2);
  }
  return text;
}

// Why the file is no settings file, or nothing when its entries were read. A file the
// parser refuses as well is described in the parser's words, as it always was.
std::optional<std::string> readDocument(const std::string& bytes, Document& document) {
  // The parser takes a NUL for the end of its input and would drop what follows.
  if (bytes.find('\0') != std::string::npos) return "contains a NUL byte";
  try {
    document = ObjectReader(bytes).document();
    return std::nullopt;
  } catch (const TooDeep&) {
    return "nested more than " + std::to_string(kMaxDepth) + " levels deep";
  } catch (const NotAnObject&) {
    return "not a JSON object";
  } catch (const NotJson&) {
  }
  try {
    [[maybe_unused]] const json parsed = json::parse(bytes, boundDepth);
  } catch (const json::exception& e) {
    return parseReason(e);
  } catch (const TooDeep&) {
    return "nested more than " + std::to_string(kMaxDepth) + " levels deep";
  }
  return "not valid JSON";
}

// What the getters see of an entry: a number a double can hold, a flag or a text.
std::optional<UserDefaults::Value> valueOf(std::string_view text) {
  if (text == "true" || text == "false") return text == "true";
  if (text.front() == '"') return json::parse(text).get<std::string>();
  if (text.front() != '-' && !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  try {
    return json::parse(text).get<double>();
  } catch (const json::exception&) {
    return std::nullopt;  // beyond a double (1e400): kept as text, invisible to the getters
  }
}

// Text that is not valid UTF-8 is stored with replacement characters rather than making
// the whole save fail.
std::string encoded(const auto& held) { return json(held).dump(-1, ' ', false, json::error_handler_t::replace); }

// What a save changes: each key with its value's new text, sorted by key.
using Changes = std::map<std::string, std::string, std::less<>>;

std::string entryText(const std::string& key, const std::string& value) { return encoded(key) + ": " + value; }

// An object of the store's own making: the entries sorted by key, each on a line of its
// own, as nlohmann lays out an object.
std::string layout(const Changes& changes) {
  if (changes.empty()) return "{}";
  std::string text = "{";
  const char* separator = "\n  ";
  for (const auto& [key, value] : changes) {
    text += separator + entryText(key, value);
    separator = ",\n  ";
  }
  return text + "\n}";
}

// `text`, which holds `document`, with each changed key's value in place of the one it
// had and the keys it lacked added; every other byte stays as it was. An added key goes
// before the first entry whose key sorts after it, spaced as that entry is, so that a
// file of the store's own making stays as the store lays one out.
std::string withChanges(std::string_view text, const Document& document, const Changes& changes) {
  if (changes.empty()) return std::string(text);
  const std::vector<Entry>& entries = document.entries;
  if (entries.empty()) {
    return std::string(text.substr(0, document.openAt)) + layout(changes) +
           std::string(text.substr(document.closeAt + 1));
  }
  std::map<std::string_view, const Entry*> last;
  for (const Entry& entry : entries) last.insert_or_assign(entry.key, &entry);
  const auto gap = [text](const Entry& entry) {
    return std::string(text.substr(entry.gapAt, entry.keyAt - entry.gapAt));
  };

  struct Edit {
    size_t from;
    size_t to;
    std::string text;
  };
  std::vector<Edit> edits;
  for (const auto& [key, value] : changes) {
    const auto sortsAfter = [&key = key](const Entry& entry) { return entry.key > key; };
    if (const auto found = last.find(key); found != last.end()) {
      edits.push_back({found->second->valueAt, found->second->valueEnd, value});
    } else if (const auto next = std::find_if(entries.begin(), entries.end(), sortsAfter); next != entries.end()) {
      edits.push_back({next->keyAt, next->keyAt, entryText(key, value) + "," + gap(*next)});
    } else {
      edits.push_back(
          {entries.back().valueEnd, entries.back().valueEnd, "," + gap(entries.back()) + entryText(key, value)});
    }
  }
  // Keys added at one place stay in the order of their keys.
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.from < b.from; });
  std::string result;
  size_t at = 0;
  for (const Edit& edit : edits) {
    result.append(text.substr(at, edit.from - at));
    result += edit.text;
    at = edit.to;
  }
  result.append(text.substr(at));
  return result;
}

// Saves of stores on one directory take turns, in this process and in others: each reads
// the file after the one before has put its own in place, and no save undoes another's.
// Where no lock can be had (a file system without them), saving goes ahead all the same.
class DirectoryLock {
 public:
  explicit DirectoryLock(const fs::path& directory)
      : fd_(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_;
};

// Writes the changes onto the file as it is on disk now, so that the keys this process
// did not set stay as another process or the user left them. The reason a save failed,
// or nothing.
std::optional<std::string> save(const fs::path& file, const Changes& changes) {
  const fs::path target = writeTarget(file);
  const fs::path directory = target.parent_path();
  if (!makeDirectories(directory)) return errnoText(errno);
  const DirectoryLock turn(directory);

  const FileContents contents = readWhole(target);
  std::string bytes;
  mode_t mode = 0600;
  if (contents.unfit) return contents.unfit;
  if (contents.error == ENOENT) {
    bytes = layout(changes) + "\n";
  } else if (contents.error != 0) {
    return errnoText(contents.error);
  } else {
    // Whatever made the file unreadable since the start is the user's to mend: writing
    // over it would destroy it, and the changes are saved once it reads again.
    Document document;
    if (auto reason = readDocument(contents.bytes, document)) return reason;
    bytes = withChanges(contents.bytes, document, changes);
    mode = contents.mode;
  }
  // The store would refuse such a file at the next start.
  if (bytes.size() > static_cast<size_t>(kMaxFileBytes)) return "would be larger than 1 MiB";
  if (!writeDurably(target, bytes, mode)) return errnoText(errno);
  return std::nullopt;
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
  // No file yet, or no directory where it would be (ENOENT, ENOTDIR): a first start,
  // nothing to say.
  std::optional<std::string> reason;
  Document document;
  if (contents.unfit) {
    reason = contents.unfit;
  } else if (contents.error == 0) {
    reason = readDocument(contents.bytes, document);
  } else if (contents.error != ENOENT && contents.error != ENOTDIR) {
    reason = errnoText(contents.error);
  }

  if (!reason) {
    // A key given twice keeps its last value, as the parser has always done.
    std::map<std::string_view, std::string_view> texts;
    for (const Entry& entry : document.entries) {
      texts.insert_or_assign(entry.key,
                             std::string_view(contents.bytes).substr(entry.valueAt, entry.valueEnd - entry.valueAt));
    }
    for (const auto& [key, text] : texts) {
      if (auto value = valueOf(text)) values_.emplace(key, std::move(*value));
    }
  } else {
    // A regular file behind a link is moved aside in its own directory, so that the link
    // stays and the next save writes where it points. What else lies behind a link (a
    // device, a FIFO) is never moved: the link is.
    int error = 0;
    const auto aside = keepAside(writeTarget(file_), error);
    std::string line = "UserDefaults: " + file_.string() + " is unreadable (" + *reason + "); starting from defaults, ";
    if (aside) {
      line += "kept as " + aside->string();
    } else {
      // Writing now would destroy the only copy of what the user had: stay in memory.
      writable_ = false;
      line += "could not keep it aside (" + errnoText(error) + "), so settings will not be saved";
    }
    printLine(line);
  }
  removeStaleTemporaries(writeTarget(file_));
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
  values_.insert_or_assign(std::string(key), value);
  if (!writable_) return;
  ++requested_;
  unsaved_.insert_or_assign(std::string(key), Unsaved{std::move(value), requested_});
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
  const auto unsaved = unsaved_;
  lock.unlock();

  Changes changes;
  for (const auto& [key, change] : unsaved) {
    changes.emplace(key, std::visit([](const auto& held) { return encoded(held); }, change.value));
  }
  const auto failure = save(file_, changes);
  // One line per run of failures: a slider dragged on a full disk must not flood the log.
  if (failure && !writeFailing_) {
    printLine("UserDefaults: could not save " + file_.string() + " (" + *failure +
              "); settings are kept for this session only");
  }
  writeFailing_ = failure.has_value();

  lock.lock();
  // After a failure every key is still to be saved; after a success, a key set again
  // meanwhile is.
  if (!failure) {
    for (const auto& [key, change] : unsaved) {
      const auto found = unsaved_.find(key);
      if (found != unsaved_.end() && found->second.setAt == change.setAt) unsaved_.erase(found);
    }
  }
  written_ = taken;
  changed_.notify_all();
}

}  // namespace tumbix
