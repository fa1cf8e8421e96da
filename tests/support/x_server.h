#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// Xvfb on a display number of its own choosing (-displayfd), gone with the object.
class PrivateXServer {
 public:
  // SCREEN as Xvfb takes it: WIDTHxHEIGHTxDEPTH; more of Xvfb's options after it.
  explicit PrivateXServer(const std::string& screen = "640x480x24", const std::vector<std::string>& options = {});
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace testing_support
