#pragma once

#include <sys/types.h>

#include <string>

namespace testing_support {

// Xvfb on a display number of its own choosing (-displayfd), gone with the object.
class PrivateXServer {
 public:
  // SCREEN as Xvfb takes it: WIDTHxHEIGHTxDEPTH.
  explicit PrivateXServer(const std::string& screen = "640x480x24");
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace testing_support
