#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using testing_support::Child;

// Files in a directory only their owner, root, may enter.
class ClosedDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user; running as uid " << ::geteuid();
    std::string pattern = (fs::temp_directory_path() / "tumbix-closed-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);  // made 0700
    closed_ = pattern;
  }
  void TearDown() override {
    if (!closed_.empty()) fs::remove_all(closed_);
  }

  fs::path closed_;
};

// A child run as another user reads the suppression files that the sanitizers' options
// name, even where they lie in a directory only their owner may enter (as in a checkout
// in a home closed to others); every other option reaches it as it was.
TEST_F(ClosedDirectory, AnotherUsersChildReadsTheSanitizersSuppressionFiles) {
  std::ofstream(closed_ / "tsan.supp") << "race:^first\n";
  std::ofstream(closed_ / "lsan.supp") << "leak:^second\n";

  // Prints each variable's options, then the file its suppressions name.
  const char* script =
      "for o in \"$TSAN_OPTIONS\" \"$LSAN_OPTIONS\"; do\n"
      "  f=${o#*suppressions=}; printf '%s\\n' \"$o\"; cat \"${f%%:*}\" || exit 1\n"
      "done\n";
  std::optional<Child> child;
  child.emplace(Child::start("/bin/sh", std::string(),
                             {"TSAN_OPTIONS=halt_on_error=1:suppressions=" + (closed_ / "tsan.supp").string() +
                                  ":second_deadlock_stack=1",
                              "LSAN_OPTIONS=suppressions=" + (closed_ / "lsan.supp").string()},
                             {.pipeOutput = false, .args = {"-c", script}, .closed = {}, .user = 23456}));
  const auto e = child->wait();
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0) << child->err();
  EXPECT_EQ(child->err(), "");

  std::istringstream out(child->out());
  std::string tsan, tsanFile, lsan, lsanFile;
  std::getline(out, tsan);
  std::getline(out, tsanFile);
  std::getline(out, lsan);
  std::getline(out, lsanFile);
  EXPECT_EQ(tsanFile, "race:^first");
  EXPECT_EQ(lsanFile, "leak:^second");
  const std::string head = "halt_on_error=1:suppressions=", tail = ":second_deadlock_stack=1";
  ASSERT_TRUE(tsan.starts_with(head) && tsan.ends_with(tail)) << tsan;
  const fs::path tsanCopy = tsan.substr(head.size(), tsan.size() - head.size() - tail.size());
  EXPECT_NE(tsanCopy, closed_ / "tsan.supp");
  EXPECT_TRUE(lsan.starts_with("suppressions=")) << lsan;

  // The copies go with the child.
  EXPECT_TRUE(fs::exists(tsanCopy));
  child.reset();
  EXPECT_FALSE(fs::exists(tsanCopy));
}

}  // namespace
