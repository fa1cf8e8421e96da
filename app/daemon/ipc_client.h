#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/daemon/ipc_clienting.h"
#include "app/platform/bundle.h"
#include "app/platform/child_process.h"
#include "app/platform/main_queue.h"

namespace tumbix {

// The app's link to tumbix-core: starts it from the bundle with pipes on its standard
// input and output, reads its event lines on a background thread, hands each event to
// the main queue, writes commands, and stops it at exit. It never restarts it.
class IpcClient final : public IpcClienting, public std::enable_shared_from_this<IpcClient> {
 public:
  // A line longer than this without a line feed is not a message of the daemon's;
  // it is dropped rather than held without bound.
  static constexpr std::size_t kMaxLineBytes = 1 << 20;

  // Held by shared pointer: the reading path refers to the client weakly.
  static std::shared_ptr<IpcClient> create(MainQueue& mainQueue, Bundle bundle = Bundle::main());

  IpcClient(MainQueue& mainQueue, Bundle bundle);
  ~IpcClient() override;

  void start() override;
  void stop() override;
  void send(const OutboundCommand& command) override;

  bool isRunning() const { return isRunning_; }
  // The daemon of the last successful launch; kept after it has ended.
  const ChildProcess* process() const { return process_.get(); }

  // Line buffering, on the reading thread: appends a chunk and hands on every whole
  // line. Public so tests can feed chunks without a child.
  void processIncoming(std::string_view chunk);

 private:
  static void handleStdoutEOF(const std::weak_ptr<IpcClient>& weak);
  void reapEndedDaemon(double retryDelay);
  void deliver(const InboundEvent& event);

  MainQueue& mainQueue_;
  Bundle bundle_;
  std::unique_ptr<ChildProcess> process_;
  Pipe stdinPipe_;
  Pipe stdoutPipe_;
  bool isRunning_ = false;
  std::string buffer_;
  bool discardingLongLine_ = false;
  // Declared last: it is destroyed, and its thread stopped, before the rest goes.
  std::unique_ptr<ReadabilityHandler> reader_;
};

}  // namespace tumbix
