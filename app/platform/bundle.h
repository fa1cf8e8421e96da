#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tumbix {

// The app's read-only resources: files shipped in one directory beside the executable
// (the build puts the app in bundle/ and its resources in bundle/Resources/).
class Bundle {
 public:
  explicit Bundle(std::filesystem::path resourceDirectory);

  // The running executable's bundle: the "Resources" directory beside it. When the
  // executable's path cannot be read, the directory is empty and nothing is found.
  static Bundle main();

  const std::filesystem::path& resourceDirectory() const { return resourceDirectory_; }

  // The path of the existing file `name`, or `name`.`extension` when an extension is
  // given, in `subdirectory` of the resources (at their root when empty). Nothing is
  // found outside the resources: an absolute name or subdirectory, or one with a ".."
  // component, finds nothing.
  std::optional<std::filesystem::path> urlForResource(std::string_view name, std::string_view extension = "",
                                                      std::string_view subdirectory = "") const;

 private:
  std::filesystem::path resourceDirectory_;
};

}  // namespace tumbix
