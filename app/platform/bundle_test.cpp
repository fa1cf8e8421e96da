#include "app/platform/bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

namespace {

namespace fs = std::filesystem;
using tumbix::Bundle;

// A resources directory with a few files, and a file beside it that lookups must not reach.
class BundleTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tumbix-bundle-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    resources_ = root_ / "Resources";
    for (const char* file : {"Characters/cat/audio/cat_reaction.wav", "cat_reaction.wav", "README",
                             "archive.tar.gz", "Characters/cat/sprites/walk_0.png"}) {
      touch(resources_ / file);
    }
    touch(root_ / "secret.txt");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }

  fs::path root_;
  fs::path resources_;
};

struct Lookup {
  const char* name;
  const char* extension;
  const char* subdirectory;
  std::optional<const char*> found;  // relative to the resources directory
};

void PrintTo(const Lookup& lookup, std::ostream* out) {
  *out << '"' << lookup.name << "\" \"" << lookup.extension << "\" \"" << lookup.subdirectory << '"';
}

class BundleLookup : public BundleTest, public testing::WithParamInterface<Lookup> {};

TEST_P(BundleLookup, FindsExistingFilesInsideTheResourcesOnly) {
  const Lookup& lookup = GetParam();
  const auto url = Bundle(resources_).urlForResource(lookup.name, lookup.extension, lookup.subdirectory);
  if (lookup.found) {
    EXPECT_EQ(url, resources_ / *lookup.found);
  } else {
    EXPECT_EQ(url, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bundle, BundleLookup,
    testing::Values(
        // Found.
        Lookup{"cat_reaction", "wav", "Characters/cat/audio", "Characters/cat/audio/cat_reaction.wav"},
        Lookup{"cat_reaction", "wav", "Characters/cat/audio/", "Characters/cat/audio/cat_reaction.wav"},
        Lookup{"cat_reaction", "wav", "", "cat_reaction.wav"},
        Lookup{"cat_reaction.wav", "", "", "cat_reaction.wav"},
        Lookup{"README", "", "", "README"},
        Lookup{"archive", "tar.gz", "", "archive.tar.gz"},
        Lookup{"cat/sprites/walk_0", "png", "Characters", "Characters/cat/sprites/walk_0.png"},
        // Missing: no such file, wrong place, no extension added when none is given.
        Lookup{"cat_reaction", "mp3", "", std::nullopt},
        Lookup{"walk_0", "png", "", std::nullopt},
        Lookup{"cat_reaction", "", "", std::nullopt},
        Lookup{"", "", "Characters", std::nullopt},
        Lookup{"", "wav", "", std::nullopt},
        // Outside the resources, although the file exists.
        Lookup{"../secret", "txt", "", std::nullopt},
        Lookup{"secret", "txt", "..", std::nullopt},
        Lookup{"secret", "txt", "Characters/../..", std::nullopt},
        Lookup{"secret", "/../../secret.txt", "", std::nullopt},
        Lookup{"cat_reaction", "wav", "Characters/../", std::nullopt}));

TEST_F(BundleTest, AbsolutePathsAreRefusedEvenWhenTheyPointInside) {
  const Bundle bundle(resources_);
  EXPECT_EQ(bundle.urlForResource((resources_ / "README").string()), std::nullopt);
  EXPECT_EQ(bundle.urlForResource("README", "", resources_.string()), std::nullopt);
  EXPECT_EQ(bundle.urlForResource((root_ / "secret").string(), "txt"), std::nullopt);
}

TEST(Bundle, MainIsTheResourcesDirectoryBesideTheRunningExecutable) {
  const Bundle bundle = Bundle::main();
  EXPECT_EQ(bundle.resourceDirectory(), fs::path(TUMBIX_TEST_EXECUTABLE_DIR) / "Resources");
  EXPECT_EQ(Bundle(fs::path("/some/where")).resourceDirectory(), fs::path("/some/where"));
}

}  // namespace
