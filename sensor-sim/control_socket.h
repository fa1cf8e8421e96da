#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/result.h"
#include "sensor-sim/control.h"

namespace tumbixsim {

// The listening end of the control channel: a datagram socket (mode 0600, in a
// directory only its owner may enter) and a thread that hands every well-formed
// impact from the same user to `onImpact`, on that thread. Anything else is
// dropped without a word: the socket is an input, not a conversation.
class ControlSocket {
 public:
  using ImpactFn = std::function<void(double peakG)>;

  // A socket left at the path by an earlier process is replaced; anything there
  // that is not a socket is left alone and makes this fail.
  static common::Result<std::unique_ptr<ControlSocket>> Open(const ControlPath& path, uid_t uid, ImpactFn onImpact);

  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;
  // Stops the thread and removes the socket, if it is still the one we made.
  ~ControlSocket();

  const std::string& path() const { return path_; }

 private:
  ControlSocket(int fd, int stopFd, std::string path, uid_t uid, ImpactFn onImpact);
  void serve();

  int fd_;
  int stopFd_;
  std::string path_;
  uid_t uid_;
  ImpactFn onImpact_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::thread thread_;
};

}  // namespace tumbixsim
