#include "app/platform/user_defaults.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "app/platform/diagnostics.h"

namespace {

namespace fs = std::filesystem;
using tumbix::UserDefaults;

class UserDefaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tumbix-defaults-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = dir_ / "settings.json";
    tumbix::setDiagnosticSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    tumbix::setDiagnosticSink({});
    fs::remove_all(dir_);
  }

  static void write(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::set<std::string> entries(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
  }
  static unsigned mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  fs::path dir_;
  fs::path file_;
  std::vector<std::string> lines_;
};

TEST_F(UserDefaultsTest, EachKindSurvivesANewInstanceInAPrivateFileAndDirectory) {
  const fs::path nested = dir_ / "config" / "tumbix" / "settings.json";
  {
    UserDefaults defaults(nested);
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

  EXPECT_EQ(mode(dir_ / "config"), 0700u);
  EXPECT_EQ(mode(nested.parent_path()), 0700u);
  EXPECT_EQ(mode(nested), 0600u);
  EXPECT_EQ(entries(nested.parent_path()), std::set<std::string>{"settings.json"});  // no temporary file left
  EXPECT_TRUE(lines_.empty());
}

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
  EXPECT_EQ(UserDefaults(file_).stringForKey("float"), "0.5");
}

TEST_F(UserDefaultsTest, EntriesOfOtherKindsAreWrittenBackUnchanged) {
  write(file_, R"({"list": [1, "two"], "none": null, "x": 1})");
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
    UserDefaults dropped(other);
    burst(dropped);
    dropped.set("tumbix_selectedCharacterId", std::string("cat"));
  }
  UserDefaults reread(other);
  EXPECT_EQ(reread.doubleForKey("tumbix_threshold"), 0.49);
  EXPECT_EQ(reread.stringForKey("tumbix_selectedCharacterId"), "cat");
  EXPECT_EQ(entries(other.parent_path()), std::set<std::string>{"settings.json"});
  EXPECT_TRUE(lines_.empty());
}

TEST_F(UserDefaultsTest, AMissingFileIsAQuietEmptyStoreAndIsNotCreatedByReading) {
  UserDefaults defaults(file_);
  EXPECT_FALSE(defaults.hasKey("tumbix_threshold"));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(lines_.empty());
}

struct Corrupt {
  const char* description;
  std::string bytes;
};

void PrintTo(const Corrupt& file, std::ostream* out) { *out << file.description; }

class CorruptFile : public UserDefaultsTest, public testing::WithParamInterface<Corrupt> {};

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
  const fs::path aside = lines_[0].substr(keptAt + 8);
  EXPECT_TRUE(aside.filename().string().starts_with("settings.json.corrupt-")) << aside;
  EXPECT_EQ(aside.parent_path(), dir_);
  EXPECT_EQ(read(aside), bytes);
  EXPECT_FALSE(fs::exists(file_));

  // The next write starts a fresh file; the kept copy stays as it was.
  defaults.set("b", 2.0);
  defaults.flush();
  EXPECT_EQ(read(aside), bytes);
  UserDefaults reread(file_);
  EXPECT_EQ(reread.doubleForKey("b"), 2.0);
  EXPECT_FALSE(reread.hasKey("a"));
  EXPECT_EQ(lines_.size(), 1u);
}

// Valid JSON, but writing it back would recurse once per level: a hundred thousand
// levels overflowed the stack at every start.
std::string nested(int levels) {
  return R"({"tumbix_threshold":0.3,"a":1,"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

INSTANTIATE_TEST_SUITE_P(UserDefaults, CorruptFile,
                         testing::Values(Corrupt{"not JSON", "not json at all"}, Corrupt{"empty", ""},
                                         Corrupt{"cut short", R"({"a": 1)"}, Corrupt{"an array", R"([{"a": 1}])"},
                                         Corrupt{"a string", R"("a")"},
                                         Corrupt{"Latin-1, not UTF-8", "{\"a\": \"caf\xe9\"}"},
                                         Corrupt{"trailing text", "{\"a\": 1} trailing"},
                                         Corrupt{"nested 100,000 deep", nested(100000)},
                                         Corrupt{"nested just past the bound", nested(512)}),
                         [](const auto& row) {
                           std::string name = row.param.description;
                           std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
                           return name;
                         });

TEST_F(UserDefaultsTest, AFileNestedToTheBoundIsReadAndWrittenBack) {
  write(file_, nested(511));  // with the enclosing object, 512 levels
  {
    UserDefaults defaults(file_);
    EXPECT_EQ(defaults.doubleForKey("tumbix_threshold"), 0.3);
    defaults.set("tumbix_threshold", 0.4);
  }
  UserDefaults reread(file_);
  EXPECT_EQ(reread.doubleForKey("tumbix_threshold"), 0.4);
  EXPECT_TRUE(lines_.empty());
  const std::string text = read(file_);
  EXPECT_EQ(std::count(text.begin(), text.end(), '['), 511);
}

TEST_F(UserDefaultsTest, ACorruptFileNeverReplacesAnEarlierKeptCopy) {
  write(file_, "first");
  UserDefaults first(file_);
  write(file_, "second");
  UserDefaults second(file_);  // the same second: the kept copies' names would collide

  std::set<std::string> kept;
  for (const auto& name : entries(dir_)) kept.insert(read(dir_ / name));
  EXPECT_EQ(kept, (std::set<std::string>{"first", "second"}));
  EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(UserDefaultsTest, AFailedWriteKeepsTheValueInMemoryAndSaysSoOncePerRunOfFailures) {
  // Tests run as root, so permissions cannot stop the write: a regular file where the
  // store's directory should be does.
  write(dir_ / "blocker", "x");
  UserDefaults defaults(dir_ / "blocker" / "settings.json");
  EXPECT_TRUE(lines_.empty());
  defaults.set("threshold", 0.05);
  defaults.flush();
  defaults.set("threshold", 0.06);
  defaults.flush();
  EXPECT_EQ(defaults.doubleForKey("threshold"), 0.06);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("UserDefaults: could not save " + (dir_ / "blocker" / "settings.json").string(), 0), 0u)
      << lines_[0];
  EXPECT_EQ(entries(dir_), std::set<std::string>{"blocker"});
}

TEST_F(UserDefaultsTest, AFailedRenameLeavesNoTemporaryFileAndALaterWriteRecovers) {
  UserDefaults defaults(file_);
  fs::create_directories(file_ / "occupied");  // a non-empty directory cannot be renamed over
  defaults.set("muted", true);
  EXPECT_EQ(defaults.boolForKey("muted"), true);
  defaults.flush();
  EXPECT_EQ(entries(dir_), std::set<std::string>{"settings.json"});
  EXPECT_EQ(lines_.size(), 1u);

  fs::remove_all(file_);
  defaults.set("threshold", 0.5);
  defaults.flush();
  UserDefaults reread(file_);
  EXPECT_EQ(reread.boolForKey("muted"), true);
  EXPECT_EQ(reread.doubleForKey("threshold"), 0.5);
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(UserDefaultsTest, TheStandardStoreLivesInTheUsersConfigDirectory) {
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  EXPECT_EQ(UserDefaults::standard().file(), dir_ / "tumbix" / "settings.json");
}

}  // namespace
