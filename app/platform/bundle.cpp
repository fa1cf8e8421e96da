#include "app/platform/bundle.h"

#include <algorithm>
#include <string>
#include <system_error>

namespace tumbix {

namespace {

// Relative, and without a component that climbs out of where it starts.
bool staysInside(const std::filesystem::path& path) {
  if (path.has_root_path()) return false;
  return std::none_of(path.begin(), path.end(), [](const std::filesystem::path& part) { return part == ".."; });
}

}  // namespace

Bundle::Bundle(std::filesystem::path resourceDirectory) : resourceDirectory_(std::move(resourceDirectory)) {}

Bundle Bundle::main() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return Bundle(std::filesystem::path());
  return Bundle(executable.parent_path() / "Resources");
}

std::optional<std::filesystem::path> Bundle::urlForResource(std::string_view name, std::string_view extension,
                                                            std::string_view subdirectory) const {
  if (resourceDirectory_.empty() || name.empty()) return std::nullopt;
  std::string fileName(name);
  if (!extension.empty()) {
    fileName += '.';
    fileName += extension;
  }
  // A NUL would cut the path short in the system call, naming some other file.
  if (fileName.find('\0') != std::string::npos || subdirectory.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::filesystem::path relative = std::filesystem::path(subdirectory) / fileName;
  if (!staysInside(relative)) return std::nullopt;

  auto candidate = (resourceDirectory_ / relative).lexically_normal();
  std::error_code error;
  if (!std::filesystem::exists(candidate, error)) return std::nullopt;
  return candidate;
}

}  // namespace tumbix
