/*
 * Exercises the settings store against real files in a fresh temporary directory per test: typed
 * reads, write-back of entries it cannot represent, bursts of changes, corrupt and unusual files,
 * failed saves and two processes saving at once. Diagnostic lines are captured through the
 * diagnostics sink into the fixture, so each test can count and match them. Cases that could hang
 * or take unbounded memory run the store in a forked child, which reports what it saw, one fact
 * per line, through a pipe that the parent parses into a Seen. The executable's own fsync wraps
 * the C library's, so a row can make directory syncs fail and count which regular files were
 * synced.
 */
#include "app/platform/user_defaults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/platform/diagnostics.h"

namespace {

// This binary's fsync takes the place of the C library's (the linker binds the store's
// calls to the executable's own definition first): a test can make a directory's fsync
// fail as a failing disk would, and see what the files the store syncs are.
std::atomic<bool> failDirectorySync{false};
// Counts every fsync of a regular file. The second counter counts only those whose descriptor
// lacks FD_CLOEXEC; a child resets both after fork.
std::atomic<int> syncedFiles{0};
std::atomic<int> inheritableSyncedFiles{0};

}  // namespace

// Fails with EIO only for directories, and only while failDirectorySync is set. For a regular file
// it records the call and whether the descriptor is close-on-exec. Every other call is forwarded
// to the next definition. If fstat fails, st stays zeroed, so neither branch applies and the call
// is still forwarded.
extern "C" int fsync(int fd) {
  // Resolved on the first call only; RTLD_NEXT skips this definition and finds the one the C
  // library provides.
  static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && failDirectorySync) {
    errno = EIO;
    return -1;
  }
  if (S_ISREG(st.st_mode)) {
    ++syncedFiles;
    // F_GETFD returns -1 on error. Since -1 has the FD_CLOEXEC bit set, such a descriptor is not
    // counted as inheritable.
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) ++inheritableSyncedFiles;
  }
  return next(fd);
}

namespace {

namespace fs = std::filesystem;
using tumbix::UserDefaults;

// Creates or truncates the file and writes the bytes unchanged; binary mode keeps NULs and
// newlines exactly as given.
void write(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// Reads the whole file byte for byte; a missing or unreadable file yields an empty string.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the names, dotfiles included, of one directory level, sorted, so whole listings can be
// compared with set equality.
std::set<std::string> entries(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

// Gives each test its own directory, holding settings.json as the default store file, and collects
// every diagnostic line in lines_.
class UserDefaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable buffer.
    std::string pattern = (fs::temp_directory_path() / "tumbix-defaults-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = dir_ / "settings.json";
    // The sink captures this fixture, so lines from one test cannot reach another.
    tumbix::setDiagnosticSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink is detached before the directory is removed, so no later diagnostic lands in a
    // fixture that is being destroyed.
    tumbix::setDiagnosticSink({});
    fs::remove_all(dir_);
  }

  // Masks with 07777 to keep the permission bits plus setuid, setgid and sticky. stat follows
  // symbolic links.
  static unsigned mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  fs::path dir_;
  fs::path file_;
  std::vector<std::string> lines_;
};

// The nested directories do not exist at first, and nothing calls flush: the first store's
// destructor alone must get every value to disk.
TEST_F(UserDefaultsTest, EachKindSurvivesANewInstanceInAPrivateFileAndDirectory) {
  const fs::path nested = dir_ / "config" / "tumbix" / "settings.json";
  {
    UserDefaults defaults(nested);
    // 0.1 + 0.2 is 0.30000000000000004, not 0.3, so the value must round-trip bit for bit through
    // the file.
    defaults.set("threshold", 0.1 + 0.2);  // no shortest-text rounding may change it
    defaults.set("negative", -0.3);
    defaults.set("whole", 7.0);
    defaults.set("muted", true);
    defaults.set("id", std::string("chat \"noir\" é"));
    defaults.set("muted", false);  // the latest value wins
  }
  UserDefaults reread(nested);
  EXPECT_EQ(reread.doubleForKey("threshold"), 0.1 + 0.2);
  EXPECT_EQ(reread.doubleForKey("negative"), -0.3);
  EXPECT_EQ(reread.doubleForKey("whole"), 7.0);
  EXPECT_EQ(reread.boolForKey("muted"), false);
  EXPECT_EQ(reread.stringForKey("id"), "chat \"noir\" é");
  EXPECT_FALSE(reread.hasKey("absent"));

  // Directories the store creates are private to the user (0700), and so is the file (0600).
  EXPECT_EQ(mode(dir_ / "config"), 0700u);
  EXPECT_EQ(mode(nested.parent_path()), 0700u);
  EXPECT_EQ(mode(nested), 0600u);
  EXPECT_EQ(entries(nested.parent_path()), std::set<std::string>{"settings.json"});  // no temporary file left
  EXPECT_TRUE(lines_.empty());
}

// JSON integers read back as doubles. Strings, numbers and booleans never stand in for each other,
// and null, arrays and objects are no kind at all.
TEST_F(UserDefaultsTest, AValueIsFoundOnlyAsTheKindItWasStoredAs) {
  write(file_, R"({"threshold": "0.1", "int": 3, "float": 0.5, "flag": true, "none": null,
                   "list": [1, 2], "object": {"a": 1}})");
  UserDefaults defaults(file_);
  EXPECT_EQ(defaults.doubleForKey("threshold"), std::nullopt);
  EXPECT_EQ(defaults.stringForKey("threshold"), "0.1");
  EXPECT_EQ(defaults.doubleForKey("int"), 3.0);
  EXPECT_EQ(defaults.boolForKey("int"), std::nullopt);
  EXPECT_EQ(defaults.stringForKey("float"), std::nullopt);
  EXPECT_EQ(defaults.boolForKey("flag"), true);
  EXPECT_EQ(defaults.doubleForKey("flag"), std::nullopt);
  for (const char* ignored : {"none", "list", "object"}) EXPECT_FALSE(defaults.hasKey(ignored)) << ignored;
  EXPECT_TRUE(lines_.empty());

  // Storing another kind under a key replaces the old kind.
  defaults.set("float", std::string("0.5"));
  EXPECT_EQ(defaults.doubleForKey("float"), std::nullopt);
  defaults.flush();
  // A fresh store on the same file sees what the flush wrote.
  EXPECT_EQ(UserDefaults(file_).stringForKey("float"), "0.5");
}

// Entries the getters cannot return must survive a save byte for byte, including their spacing.
TEST_F(UserDefaultsTest, EntriesOfOtherKindsAreWrittenBackUnchanged) {
  write(file_, R"({"list": [1, "two"], "none": null, "x": 1})");
  // The temporary store's destructor waits for its save, so the file is complete by the next line.
  UserDefaults(file_).set("y", true);
  const std::string text = read(file_);
  EXPECT_NE(text.find(R"("list": [)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("none": null)"), std::string::npos) << text;
  UserDefaults reread(file_);
  EXPECT_EQ(reread.doubleForKey("x"), 1.0);
  EXPECT_EQ(reread.boolForKey("y"), true);
}

// Writes happen beside the caller; whether the store is flushed or let go, the newest
// value of each key is what reaches the disk, also when a burst outruns the writer.
TEST_F(UserDefaultsTest, TheNewestValuesOfABurstReachTheDisk) {
  // Fifty steps of two keys each. Step 49, the last, leaves the threshold at 0.49 and isMuted
  // false, since 49 % 2 is 1.
  const auto burst = [](UserDefaults& defaults) {
    for (int step = 0; step < 50; ++step) {
      defaults.set("tumbix_threshold", step / 100.0);
      defaults.set("tumbix_isMuted", step % 2 == 0);
    }
  };
  UserDefaults flushed(file_);
  burst(flushed);
  flushed.flush();
  EXPECT_EQ(UserDefaults(file_).doubleForKey("tumbix_threshold"), 0.49);
  EXPECT_EQ(UserDefaults(file_).boolForKey("tumbix_isMuted"), false);

  const fs::path other = dir_ / "other" / "settings.json";
  {
    // No flush here: only the destructor waits, so values still unsaved at the end of the burst
    // must be written then.
    UserDefaults dropped(other);
    burst(dropped);
    dropped.set("tumbix_selectedCharacterId", std::string("cat"));
  }
  UserDefaults reread(other);
  EXPECT_EQ(reread.doubleForKey("tumbix_threshold"), 0.49);
  EXPECT_EQ(reread.stringForKey("tumbix_selectedCharacterId"), "cat");
  // A save leaves no temporary file beside the settings file.
  EXPECT_EQ(entries(other.parent_path()), std::set<std::string>{"settings.json"});
  EXPECT_TRUE(lines_.empty());
}

// Constructing and reading must not create the file or log a line when the file is absent.
TEST_F(UserDefaultsTest, AMissingFileIsAQuietEmptyStoreAndIsNotCreatedByReading) {
  UserDefaults defaults(file_);
  EXPECT_FALSE(defaults.hasKey("tumbix_threshold"));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(lines_.empty());
}

// One corrupt-file case; description names the test and is what gets printed for it.
struct Corrupt {
  const char* description;
  std::string bytes;
};

// Makes gtest print a row by its description instead of its bytes, which can run to megabytes.
void PrintTo(const Corrupt& file, std::ostream* out) { *out << file.description; }

class CorruptFile : public UserDefaultsTest, public testing::WithParamInterface<Corrupt> {};

// Checks the diagnostic's prefix and its "kept as <path>" tail. The path runs to the end of the
// line.
TEST_P(CorruptFile, StartsEmptySaysSoOnceAndKeepsTheFileAside) {
  const std::string& bytes = GetParam().bytes;
  write(file_, bytes);

  UserDefaults defaults(file_);
  EXPECT_FALSE(defaults.hasKey("a"));
  ASSERT_EQ(lines_.size(), 1u);
  const std::string prefix = "UserDefaults: " + file_.string() + " is unreadable (";
  EXPECT_TRUE(lines_[0].starts_with(prefix)) << lines_[0];
  const auto keptAt = lines_[0].find("kept as ");
  ASSERT_NE(keptAt, std::string::npos) << lines_[0];
  // 8 is the length of "kept as ", so the substring is the kept-aside path.
  const fs::path aside = lines_[0].substr(keptAt + 8);
  EXPECT_TRUE(aside.filename().string().starts_with("settings.json.corrupt-")) << aside;
  EXPECT_EQ(aside.parent_path(), dir_);
  EXPECT_EQ(read(aside), bytes);
  // The corrupt file was renamed away, not copied, so nothing is left at the store's path.
  EXPECT_FALSE(fs::exists(file_));

  // The next write starts a fresh file; the kept copy stays as it was.
  defaults.set("b", 2.0);
  defaults.flush();
  EXPECT_EQ(read(aside), bytes);
  UserDefaults reread(file_);
  EXPECT_EQ(reread.doubleForKey("b"), 2.0);
  EXPECT_FALSE(reread.hasKey("a"));
  // Still one line: saving to the fresh file succeeds and adds no diagnostic.
  EXPECT_EQ(lines_.size(), 1u);
}

// Valid JSON, but writing it back would recurse once per level: a hundred thousand
// levels overflowed the stack at every start.
std::string nested(int levels) {
  // nested(2) yields {"tumbix_threshold":0.3,"a":1,"x":[[]]}. The enclosing object adds one level,
  // so the depth is levels + 1.
  return R"({"tumbix_threshold":0.3,"a":1,"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// nested(512) means 513 levels in all, one past the depth that nested(511) shows the store still
// accepts.
INSTANTIATE_TEST_SUITE_P(UserDefaults, CorruptFile,
                         testing::Values(Corrupt{"not JSON", "not json at all"}, Corrupt{"empty", ""},
                                         Corrupt{"cut short", R"({"a": 1)"}, Corrupt{"an array", R"([{"a": 1}])"},
                                         Corrupt{"a string", R"("a")"},
                                         Corrupt{"Latin-1, not UTF-8", "{\"a\": \"caf\xe9\"}"},
                                         Corrupt{"trailing text", "{\"a\": 1} trailing"},
                                         Corrupt{"nested 100,000 deep", nested(100000)},
                                         Corrupt{"nested just past the bound", nested(512)}),
                         [](const auto& row) {
                           // gtest names allow only letters, digits and underscores. Every
                           // non-alphanumeric character is dropped, so "nested 100,000 deep"
                           // becomes "nested100000deep".
                           std::string name = row.param.description;
                           std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
                           return name;
                         });

TEST_F(UserDefaultsTest, AFileNestedToTheBoundIsReadAndWrittenBack) {
  write(file_, nested(511));  // with the enclosing object, 512 levels
  {
    UserDefaults defaults(file_);
    EXPECT_EQ(defaults.doubleForKey("tumbix_threshold"), 0.3);
    // No flush: the destructor's save must rewrite the file with the deep array intact.
    defaults.set("tumbix_threshold", 0.4);
  }
  UserDefaults reread(file_);
  EXPECT_EQ(reread.doubleForKey("tumbix_threshold"), 0.4);
  EXPECT_TRUE(lines_.empty());
  const std::string text = read(file_);
  // All 511 opening brackets survive the rewrite, so the deep array is written back, not dropped.
  EXPECT_EQ(std::count(text.begin(), text.end(), '['), 511);
}

// Two stores find corrupt files in the same second, and each must keep its copy under its own
// name.
TEST_F(UserDefaultsTest, ACorruptFileNeverReplacesAnEarlierKeptCopy) {
  write(file_, "first");
  UserDefaults first(file_);
  write(file_, "second");
  UserDefaults second(file_);  // the same second: the kept copies' names would collide

  std::set<std::string> kept;
  // Collects the contents of every entry. The settings path itself is gone after the second
  // rename, so exactly the two kept copies must remain.
  for (const auto& name : entries(dir_)) kept.insert(read(dir_ / name));
  EXPECT_EQ(kept, (std::set<std::string>{"first", "second"}));
  EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(UserDefaultsTest, AFailedWriteKeepsTheValueInMemoryAndSaysSoOncePerRunOfFailures) {
  // Tests run as root, so permissions cannot stop the write: a regular file where the
  // store's directory should be does.
  write(dir_ / "blocker", "x");
  // The path lies under a regular file. It reads as absent, so construction logs nothing.
  UserDefaults defaults(dir_ / "blocker" / "settings.json");
  EXPECT_TRUE(lines_.empty());
  defaults.set("threshold", 0.05);
  defaults.flush();
  defaults.set("threshold", 0.06);
  defaults.flush();
  EXPECT_EQ(defaults.doubleForKey("threshold"), 0.06);
  // Two failed saves in a row produce a single line.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("UserDefaults: could not save " + (dir_ / "blocker" / "settings.json").string(), 0), 0u)
      << lines_[0];
  // The failed saves created nothing in the directory.
  EXPECT_EQ(entries(dir_), std::set<std::string>{"blocker"});
}

TEST_F(UserDefaultsTest, AFailedRenameLeavesNoTemporaryFileAndALaterWriteRecovers) {
  UserDefaults defaults(file_);
  // The store started on a missing file; now a non-empty directory sits at its path when the save
  // comes.
  fs::create_directories(file_ / "occupied");  // a non-empty directory cannot be renamed over
  defaults.set("muted", true);
  EXPECT_EQ(defaults.boolForKey("muted"), true);
  defaults.flush();
  // Only the directory remains: the failed save's temporary file was removed.
  EXPECT_EQ(entries(dir_), std::set<std::string>{"settings.json"});
  EXPECT_EQ(lines_.size(), 1u);

  // With the obstacle gone, the next save writes both keys, because muted stayed unsaved after the
  // failure.
  fs::remove_all(file_);
  defaults.set("threshold", 0.5);
  defaults.flush();
  UserDefaults reread(file_);
  EXPECT_EQ(reread.boolForKey("muted"), true);
  EXPECT_EQ(reread.doubleForKey("threshold"), 0.5);
  // The recovery itself is not reported.
  EXPECT_EQ(lines_.size(), 1u);
}

// What a store on a file said and did, in a process of its own.
struct Seen {
  // Set only when the child reported "done" and then exited with status 0.
  bool finished = false;            // within the time limit, and without dying
  std::optional<double> threshold;  // what it read under "tumbix_threshold"
  std::vector<std::string> lines;   // its diagnostic lines
  int syncedFiles = 0;
  int inheritableSyncedFiles = 0;  // of those, the ones a child process would inherit
};

// Far beyond what opening and saving a store takes, also under the sanitizers on a
// loaded machine; it only ends a store that hangs.
constexpr unsigned kChildSeconds = 60;

// Lets a child grow by this much at the most, so that a store that reads without end
// fails at once instead of taking the machine's memory.
constexpr rlim_t kChildRoom = rlim_t{1} << 30;

// The first field of /proc/self/statm is the process's total size in pages. For example, 50,000
// pages of 4096 bytes give about 205 MB, and the cap becomes that plus 1 GiB. Allocations beyond
// the cap fail, and the exception is caught as exit status 2.
void capMemory() {
  unsigned long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + kChildRoom;
  const rlimit cap{limit, limit};
  ::setrlimit(RLIMIT_AS, &cap);
}

// What happens to the file between the store's start and its save.
using Meanwhile = std::function<void(const fs::path& dir)>;

// The child's part: opens the store, reads the threshold, sets a flag and lets the
// store go, which writes it; then reports, one line per fact.
[[noreturn]] void openAndSaveHere(const fs::path& file, const Meanwhile& meanwhile, int report) {
  ::signal(SIGALRM, SIG_DFL);
  ::alarm(kChildSeconds);
  // Set before the store opens, so a read without end fails inside this child instead of
  // exhausting the machine.
  capMemory();
  // fork copied the parent's counts; resetting them limits them to this child's own syncs.
  syncedFiles = 0;
  inheritableSyncedFiles = 0;
  // Each fact is written whole in one write call. A short or failed write exits with status 3,
  // which rules out "done".
  const auto say = [report](const std::string& fact) {
    const std::string line = fact + "\n";
    if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
  };
  // Every diagnostic line reaches the parent prefixed with "said ".
  tumbix::setDiagnosticSink([&say](std::string_view line) { say("said " + std::string(line)); });
  // An exception must not reach the test framework, which would run the remaining tests
  // a second time in this copy of the process.
  try {
    UserDefaults defaults(file);
    const auto threshold = defaults.doubleForKey("tumbix_threshold");
    char digits[32] = "none";
    // to_chars gives the shortest text that reads back as the same double. One byte is left for
    // the terminator; an absent value keeps "none".
    if (threshold) *std::to_chars(digits, digits + sizeof digits - 1, *threshold).ptr = '\0';
    say(std::string("threshold ") + digits);
    // Runs between the store's load and its save, so a row can change the file the save will then
    // read again.
    if (meanwhile) meanwhile(file.parent_path());
    // The store goes out of scope at the end of the try block, and its destructor waits for this
    // save.
    defaults.set("tumbix_isMuted", true);
  } catch (...) {
    ::_exit(2);
  }
  // Reported after the destructor, so the counts include the save's syncs.
  say("synced " + std::to_string(syncedFiles) + " " + std::to_string(inheritableSyncedFiles));
  say("done");
  ::_exit(0);
}

// Runs openAndSaveHere in a child process: a store that blocks or reads without end
// cannot take the test run with it.
Seen openAndSaveInChild(const fs::path& file, const Meanwhile& meanwhile) {
  Seen seen;
  int report[2];
  // The pipe's ends are close-on-exec, so an exec'd process does not inherit them.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << errno;
    return seen;
  }
  // The child never returns from openAndSaveHere; it always ends in _exit.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    openAndSaveHere(file, meanwhile, report[1]);
  }
  ::close(report[1]);
  // The report ends when the child does, however it ends.
  std::string text;
  char buffer[4096];
  // The parent's write end is closed, so read returns 0 once the child, the only holder, exits.
  // EINTR is retried, other errors stop the loop, and a failed fork skips it.
  for (ssize_t n; pid > 0 && (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(report[0]);
  int status = 0;
  // Reaped only after the report has been read to its end, so a child that writes much cannot
  // block on a full pipe.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "fork or waitpid: " << errno;
    return seen;
  }

  std::istringstream facts(text);
  for (std::string line; std::getline(facts, line);) {
    if (line.starts_with("said ")) {
      seen.lines.push_back(line.substr(5));
    } else if (line.starts_with("threshold ") && line != "threshold none") {
      double value = 0;
      // 10 is the length of "threshold ".
      std::from_chars(line.data() + 10, line.data() + line.size(), value);
      seen.threshold = value;
    } else if (line.starts_with("synced ")) {
      // 7 is the length of "synced "; two counts follow.
      std::istringstream(line.substr(7)) >> seen.syncedFiles >> seen.inheritableSyncedFiles;
    } else if (line == "done") {
      // A child killed by the alarm or a signal, or one that exited nonzero, counts as not
      // finished even after "done".
      seen.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  return seen;
}

// Files a row keeps open while the store runs.
struct Held {
  std::vector<int> fds;
  ~Held() {
    for (int fd : fds) ::close(fd);
  }
};

// The one entry a store kept aside in `directory`.
fs::path keptAside(const fs::path& directory) {
  for (const auto& name : entries(directory)) {
    if (name.find(".json.corrupt-") != std::string::npos) return directory / name;
  }
  return {};
}

// Sets both access and modification time to now minus the given seconds. AT_SYMLINK_NOFOLLOW
// changes a link itself, not its target.
void age(const fs::path& file, int seconds) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// What diagnostic a row expects: none, one about an unreadable file, or one about a failed save.
enum class Said { nothing, unreadable, notSaved };

// A settings file as a user's disk may hold it, opened and then saved.
struct OnDisk {
  const char* description;
  // Prepares dir before the child runs. Descriptors it must keep open go into held.
  std::function<void(const fs::path& dir, Held& held)> arrange;  // the store's file is dir/settings.json
  std::optional<double> threshold;                               // what the store reads
  Said said;
  // Optional extra checks on the directory and the child's report, run after the common ones.
  std::function<void(const fs::path& dir, const Seen& seen)> check;
  Meanwhile meanwhile = {};
};

void PrintTo(const OnDisk& row, std::ostream* out) { *out << row.description; }

class SettingsOnDisk : public UserDefaultsTest, public testing::WithParamInterface<OnDisk> {
 protected:
  void TearDown() override {
    // A row sets failDirectorySync in the parent before fork, so it is cleared here to keep it
    // from affecting later rows.
    failDirectorySync = false;
    UserDefaultsTest::TearDown();
  }
};

TEST_P(SettingsOnDisk, StartsInTimeAndSavesWithoutLosingWhatTheUserHad) {
  const OnDisk& row = GetParam();
  Held held;
  row.arrange(dir_, held);
  // The store runs in a child, so a hang ends at the alarm and runaway memory use ends at the cap.
  const Seen seen = openAndSaveInChild(file_, row.meanwhile);
  ASSERT_TRUE(seen.finished) << "the store hung for " << kChildSeconds << " s, or died";
  EXPECT_EQ(seen.threshold, row.threshold);
  switch (row.said) {
    case Said::nothing:
      EXPECT_EQ(seen.lines, std::vector<std::string>{});
      break;
    case Said::unreadable: {
      ASSERT_EQ(seen.lines.size(), 1u);
      // The line must name the store's own path even when that path is a link.
      EXPECT_TRUE(seen.lines[0].starts_with("UserDefaults: " + file_.string() + " is unreadable (")) << seen.lines[0];
      const std::string kept = "); starting from defaults, kept as ";
      const auto keptAt = seen.lines[0].find(kept);
      ASSERT_NE(keptAt, std::string::npos) << seen.lines[0];
      const fs::path aside = seen.lines[0].substr(keptAt + kept.size());
      EXPECT_TRUE(aside.filename().string().find(".corrupt-") != std::string::npos) << aside;
      // symlink_status, so a kept-aside link counts as existing even if its target does not.
      EXPECT_TRUE(fs::exists(fs::symlink_status(aside))) << aside;
      // The next save starts a fresh file where the old one was.
      EXPECT_EQ(read(file_), "{\n  \"tumbix_isMuted\": true\n}\n");
      break;
    }
    case Said::notSaved:
      ASSERT_EQ(seen.lines.size(), 1u);
      // The text after the path is checked per row where it matters.
      EXPECT_TRUE(seen.lines[0].starts_with("UserDefaults: could not save " + file_.string() + " (")) << seen.lines[0];
      break;
  }
  if (row.check) row.check(dir_, seen);
}

// An object, a NUL byte, then a second object. The NUL is appended as a char, since a string
// literal would end there.
const std::string kNulTail = std::string(R"({"tumbix_threshold": 0.05})") + '\0' + R"({"x": 1})";
// The padding alone is 1 << 20 bytes, so the file is past 1 MiB before the save.
const std::string kPastOneMiB = R"({"tumbix_threshold": 0.1, "pad": ")" + std::string(1 << 20, 'x') + "\"}";

// A file as compact as JSON goes, of exactly `size` bytes: tens of thousands of small
// entries, a padding text, and the threshold last.
std::string compactFile(size_t size) {
  const std::string last = R"("tumbix_threshold":0.1})";
  const size_t padding = std::string(R"("pad":"",)").size();
  std::string text = "{";
  for (int i = 0; text.size() + 12 + padding + last.size() <= size; ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "\"k%06d\":%d,", i, i % 10);
    text += entry;
  }
  text += R"("pad":")" + std::string(size - text.size() - padding - last.size(), 'x') + "\",";
  return text + last;
}
const std::string kNearlyOneMiB = compactFile(921601);
// 10 bytes under 1 MiB. Setting the flag adds the 23 bytes of "tumbix_isMuted": true, which makes
// 1,048,589 bytes, past the limit, so the save must be refused.
const std::string kJustUnderOneMiB = compactFile((1 << 20) - 10);

// A compact file as a save that sets the flag leaves it: one entry more, and no other
// byte changed.
std::string withFlagSet(std::string text) {
  return text.insert(text.find(R"("tumbix_threshold")"), R"("tumbix_isMuted": true,)");
}

// A file as the store lays one out.
const std::string kThresholdOnly = "{\n  \"tumbix_threshold\": 0.1\n}\n";
const std::string kThresholdAndFlag = "{\n  \"tumbix_isMuted\": true,\n  \"tumbix_threshold\": 0.1\n}\n";

// lstat, so the path must be the real file, not a link. The mode it had before the save must
// survive.
void checkSavedWithMode(const fs::path& file, unsigned mode) {
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, mode);
  EXPECT_EQ(read(file), kThresholdAndFlag);
}

INSTANTIATE_TEST_SUITE_P(
    UserDefaults, SettingsOnDisk,
    testing::Values(
        OnDisk{"a FIFO",
               [](const fs::path& dir, Held&) { ASSERT_EQ(::mkfifo((dir / "settings.json").c_str(), 0600), 0); },
               std::nullopt, Said::unreadable,
               [](const fs::path& dir, const Seen&) {
                 // The kept-aside entry is the FIFO itself: it was renamed without being opened
                 // for reading.
                 struct stat st {};
                 EXPECT_EQ(::lstat(keptAside(dir).c_str(), &st), 0);
                 EXPECT_TRUE(S_ISFIFO(st.st_mode));
               }},
        OnDisk{"a link to an endless device",
               [](const fs::path& dir, Held&) { fs::create_symlink("/dev/zero", dir / "settings.json"); },
               std::nullopt, Said::unreadable,
               [](const fs::path& dir, const Seen&) { EXPECT_EQ(fs::read_symlink(keptAside(dir)), "/dev/zero"); }},
        OnDisk{"a file past 1 MiB", [](const fs::path& dir, Held&) { write(dir / "settings.json", kPastOneMiB); },
               std::nullopt, Said::unreadable,
               [](const fs::path& dir, const Seen&) { EXPECT_TRUE(read(keptAside(dir)) == kPastOneMiB); }},
        OnDisk{"a NUL and more after the object",
               [](const fs::path& dir, Held&) { write(dir / "settings.json", kNulTail); }, std::nullopt,
               Said::unreadable,
               [](const fs::path& dir, const Seen&) { EXPECT_EQ(read(keptAside(dir)), kNulTail); }},
        OnDisk{"a link into a dotfiles folder",
               [](const fs::path& dir, Held&) {
                 // The link stays a link, the target is replaced, and no temporary file is left
                 // beside the target.
                 fs::create_directory(dir / "dotfiles");
                 write(dir / "dotfiles" / "tumbix.json", kThresholdOnly);
                 fs::create_symlink("dotfiles/tumbix.json", dir / "settings.json");
               },
               0.1, Said::nothing,
               [](const fs::path& dir, const Seen&) {
                 ASSERT_TRUE(fs::is_symlink(dir / "settings.json"));
                 EXPECT_EQ(fs::read_symlink(dir / "settings.json"), "dotfiles/tumbix.json");
                 EXPECT_EQ(read(dir / "dotfiles" / "tumbix.json"), kThresholdAndFlag);
                 EXPECT_EQ(entries(dir / "dotfiles"), std::set<std::string>{"tumbix.json"});
               }},
        OnDisk{"a corrupt file behind a link",
               [](const fs::path& dir, Held&) {
                 // The corrupt target is kept aside beside itself in dotfiles, and the link and
                 // the top directory are left alone.
                 fs::create_directory(dir / "dotfiles");
                 write(dir / "dotfiles" / "tumbix.json", "not json");
                 fs::create_symlink("dotfiles/tumbix.json", dir / "settings.json");
               },
               std::nullopt, Said::unreadable,
               [](const fs::path& dir, const Seen&) {
                 EXPECT_EQ(read(keptAside(dir / "dotfiles")), "not json");
                 ASSERT_TRUE(fs::is_symlink(dir / "settings.json"));
                 EXPECT_EQ(fs::read_symlink(dir / "settings.json"), "dotfiles/tumbix.json");
                 EXPECT_EQ(entries(dir), (std::set<std::string>{"settings.json", "dotfiles"}));
               }},
        OnDisk{"numbers a double would round",
               [](const fs::path& dir, Held&) {
                 // Values a double would round stay as written. The new entry gets its own line,
                 // with the indentation of the line it precedes.
                 write(dir / "settings.json", R"({"huge": 12345678901234567891, "odd": 9007199254740993,
                      "zero": -0, "list": [1.10, 1E5], "tumbix_threshold": 0.25})");
               },
               0.25, Said::nothing,
               [](const fs::path& dir, const Seen&) {
                 EXPECT_EQ(read(dir / "settings.json"), R"({"huge": 12345678901234567891, "odd": 9007199254740993,
                      "tumbix_isMuted": true,
                      "zero": -0, "list": [1.10, 1E5], "tumbix_threshold": 0.25})");
               }},
        OnDisk{"numbers beyond a double",
               [](const fs::path& dir, Held&) {
                 // 1e400 overflows a double, yet it survives the save as written, including inside
                 // a nested array.
                 write(dir / "settings.json", R"({"big": 1e400, "far": {"x": [-1e400]}, "tumbix_threshold": 0.3})");
               },
               0.3, Said::nothing,
               [](const fs::path& dir, const Seen&) {
                 EXPECT_EQ(
                     read(dir / "settings.json"),
                     R"({"big": 1e400, "far": {"x": [-1e400]}, "tumbix_isMuted": true, "tumbix_threshold": 0.3})");
               }},
        OnDisk{"a compact file of nearly 1 MiB",
               [](const fs::path& dir, Held&) { write(dir / "settings.json", kNearlyOneMiB); }, 0.1, Said::nothing,
               [](const fs::path& dir, const Seen&) {
                 // 921,601 bytes plus the 23-byte entry stay under 1 MiB, so the save goes
                 // through.
                 EXPECT_TRUE(read(dir / "settings.json") == withFlagSet(kNearlyOneMiB));
                 UserDefaults reread(dir / "settings.json");
                 EXPECT_EQ(reread.boolForKey("tumbix_isMuted"), true);
                 EXPECT_EQ(reread.doubleForKey("k000001"), 1.0);
               }},
        OnDisk{"a save that would pass 1 MiB",
               [](const fs::path& dir, Held&) { write(dir / "settings.json", kJustUnderOneMiB); }, 0.1, Said::notSaved,
               [](const fs::path& dir, const Seen& seen) {
                 // The exact message for a save refused for size.
                 EXPECT_EQ(seen.lines.at(0),
                           "UserDefaults: could not save " + (dir / "settings.json").string() +
                               " (would be larger than 1 MiB); settings are kept for this session only");
                 EXPECT_TRUE(read(dir / "settings.json") == kJustUnderOneMiB);
                 EXPECT_EQ(entries(dir), std::set<std::string>{"settings.json"});
               }},
        OnDisk{"another instance's save meanwhile",
               [](const fs::path& dir, Held&) { write(dir / "settings.json", kThresholdOnly); }, 0.1, Said::nothing,
               [](const fs::path& dir, const Seen&) {
                 // This store never set the threshold, so the other instance's 0.5 stays, and only
                 // the flag is added.
                 EXPECT_EQ(read(dir / "settings.json"),
                           "{\n  \"tumbix_isMuted\": true,\n  \"tumbix_threshold\": 0.5\n}\n");
               },
               [](const fs::path& dir) { UserDefaults(dir / "settings.json").set("tumbix_threshold", 0.5); }},
        OnDisk{"a hand edit meanwhile",
               [](const fs::path& dir, Held&) { write(dir / "settings.json", kThresholdOnly); }, 0.1, Said::nothing,
               [](const fs::path& dir, const Seen&) {
                 // The user's spacing, the 0.10 and the note stay. Only the value of the key this
                 // store set changes, from false to true.
                 EXPECT_EQ(read(dir / "settings.json"),
                           "{ \"tumbix_threshold\" : 0.10, \"note\": \"mine\",\n\t\"tumbix_isMuted\":true}");
               },
               [](const fs::path& dir) {
                 write(dir / "settings.json",
                       "{ \"tumbix_threshold\" : 0.10, \"note\": \"mine\",\n\t\"tumbix_isMuted\":false}");
               }},
        OnDisk{"a hand edit meanwhile that breaks the file",
               [](const fs::path& dir, Held&) { write(dir / "settings.json", kThresholdOnly); }, 0.1, Said::notSaved,
               [](const fs::path& dir, const Seen& seen) {
                 // The save is refused, and the broken text is left as the user wrote it, with no
                 // temporary file beside it.
                 EXPECT_TRUE(seen.lines.at(0).ends_with("); settings are kept for this session only")) << seen.lines[0];
                 EXPECT_EQ(read(dir / "settings.json"), "{\"tumbix_threshold\": 0.1,");
                 EXPECT_EQ(entries(dir), std::set<std::string>{"settings.json"});
               },
               [](const fs::path& dir) { write(dir / "settings.json", "{\"tumbix_threshold\": 0.1,"); }},
        OnDisk{"a file readable to all",
               [](const fs::path& dir, Held&) {
                 // The user widened the mode to 0644; the save must not narrow it to 0600.
                 write(dir / "settings.json", kThresholdOnly);
                 fs::permissions(dir / "settings.json", fs::perms(0644));
               },
               0.1, Said::nothing,
               [](const fs::path& dir, const Seen&) { checkSavedWithMode(dir / "settings.json", 0644); }},
        OnDisk{"a read-only file behind a link",
               [](const fs::path& dir, Held&) {
                 // The target is read-only (0444), and the replaced file keeps that mode.
                 fs::create_directory(dir / "dotfiles");
                 write(dir / "dotfiles" / "tumbix.json", kThresholdOnly);
                 fs::permissions(dir / "dotfiles" / "tumbix.json", fs::perms(0444));
                 fs::create_symlink("dotfiles/tumbix.json", dir / "settings.json");
               },
               0.1, Said::nothing,
               [](const fs::path& dir, const Seen&) { checkSavedWithMode(dir / "dotfiles" / "tumbix.json", 0444); }},
        OnDisk{"temporary files a killed write left",
               [](const fs::path& dir, Held& held) {
                 // The expected listing shows which leftovers go. Only Ab12Cd is removed: it has
                 // the six-character suffix, is two minutes old and is not locked. Lk56Mn is
                 // locked, Xy34Zw is fresh, and Ab12Cd7 has seven characters, so all three stay.
                 write(dir / "settings.json", R"({"tumbix_threshold": 0.1})");
                 for (const char* name : {".settings.json.tmp-Ab12Cd", ".settings.json.tmp-Lk56Mn",
                                          ".settings.json.tmp-Xy34Zw", ".settings.json.tmp-Ab12Cd7"}) {
                   write(dir / name, "{");
                 }
                 age(dir / ".settings.json.tmp-Ab12Cd", 120);   // a leftover
                 age(dir / ".settings.json.tmp-Lk56Mn", 120);   // a writer still holds it
                 age(dir / ".settings.json.tmp-Ab12Cd7", 120);  // not a name the store gives
                 // The parent holds an exclusive flock on this descriptor for as long as the row
                 // runs.
                 const int fd = ::open((dir / ".settings.json.tmp-Lk56Mn").c_str(), O_RDWR | O_CLOEXEC);
                 held.fds.push_back(fd);
                 ASSERT_EQ(::flock(fd, LOCK_EX), 0);
               },
               0.1, Said::nothing,
               [](const fs::path& dir, const Seen&) {
                 EXPECT_EQ(entries(dir),
                           (std::set<std::string>{"settings.json", ".settings.json.tmp-Lk56Mn",
                                                  ".settings.json.tmp-Xy34Zw", ".settings.json.tmp-Ab12Cd7"}));
               }},
        OnDisk{"the user's own files beside the store and beside a link's target",
               [](const fs::path& dir, Held&) {
                 fs::create_directory(dir / "dotfiles");
                 write(dir / "dotfiles" / "tumbix.json", kThresholdOnly);
                 fs::create_symlink("dotfiles/tumbix.json", dir / "settings.json");
                 for (const fs::path& name :
                      {dir / ".settings.json.backup", dir / ".settings.json.todo42",
                       dir / "dotfiles" / ".tumbix.json.backup", dir / "dotfiles" / ".tumbix.json.todo42",
                       dir / "dotfiles" / ".tumbix.json.tmp-Ab12Cd"}) {
                   write(name, "mine");
                   age(name, 120);
                 }
               },
               0.1, Said::nothing,
               [](const fs::path& dir, const Seen&) {
                 EXPECT_EQ(entries(dir), (std::set<std::string>{"settings.json", "dotfiles", ".settings.json.backup",
                                                                ".settings.json.todo42"}));
                 EXPECT_EQ(entries(dir / "dotfiles"),
                           (std::set<std::string>{"tumbix.json", ".tumbix.json.backup", ".tumbix.json.todo42"}));
               }},
        OnDisk{"a directory that cannot be synced",
               [](const fs::path& dir, Held&) {
                 write(dir / "settings.json", R"({"tumbix_threshold": 0.1})");
                 // Set before the fork, so the child inherits it, and its save fails at the
                 // directory sync.
                 failDirectorySync = true;
               },
               0.1, Said::notSaved,
               [](const fs::path&, const Seen& seen) {
                 // The failure's errno text appears in the line.
                 EXPECT_NE(seen.lines.at(0).find("(Input/output error)"), std::string::npos) << seen.lines[0];
               }},
        OnDisk{"a save beside a starting child process", [](const fs::path&, Held&) {}, std::nullopt, Said::nothing,
               [](const fs::path&, const Seen& seen) {
                 // With no file at all, the save must still sync at least one regular file, and
                 // none of the synced descriptors may be inheritable by an exec'd child.
                 EXPECT_GE(seen.syncedFiles, 1);
                 EXPECT_EQ(seen.inheritableSyncedFiles, 0);
               }}),
    [](const auto& row) {
      // Same naming rule as the corrupt-file suite.
      std::string name = row.param.description;
      std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
      return name;
    });

// Two instances of the app on one file, each saving a key of its own again and again,
// at the same time: neither save undoes the other's.
TEST_F(UserDefaultsTest, TwoProcessesSavingAtOnceKeepEachOthersKeys) {
  write(file_, kThresholdOnly);
  int start[2];
  // Both children block reading this pipe and start once every write end is closed.
  ASSERT_EQ(::pipe2(start, O_CLOEXEC), 0);
  std::vector<pid_t> children;
  for (const char* key : {"tumbix_isMuted", "tumbix_selectedCharacterId"}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGALRM, SIG_DFL);
      ::alarm(kChildSeconds);
      ::close(start[1]);
      char byte;
      // Retried only on EINTR. End-of-file, or any byte, lets the child start.
      while (::read(start[0], &byte, 1) < 0 && errno == EINTR) {
      }
      int status = 0;
      try {
        UserDefaults defaults(file_);
        // Two hundred saves, each flushed, so the two processes' read-modify-write cycles overlap
        // many times.
        for (int round = 1; round <= 200; ++round) {
          defaults.set(key, std::to_string(round));
          defaults.flush();
        }
      } catch (...) {
        status = 2;
      }
      ::_exit(status);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  // Both children start when the pipe closes.
  ::close(start[0]);
  ::close(start[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  UserDefaults reread(file_);
  // Each child's last value survived the other's saves, and the threshold neither child set is
  // unchanged.
  EXPECT_EQ(reread.stringForKey("tumbix_isMuted"), "200");
  EXPECT_EQ(reread.stringForKey("tumbix_selectedCharacterId"), "200");
  EXPECT_EQ(reread.doubleForKey("tumbix_threshold"), 0.1);
  EXPECT_EQ(entries(dir_), std::set<std::string>{"settings.json"});
  EXPECT_TRUE(lines_.empty());
}

TEST_F(UserDefaultsTest, TheStandardStoreLivesInTheUsersConfigDirectory) {
  // Points the config directory at the test directory, and standard() must append
  // tumbix/settings.json to it.
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  EXPECT_EQ(UserDefaults::standard().file(), dir_ / "tumbix" / "settings.json");
}

}  // namespace
