#include "app/daemon/ipc_client.h"

#include <algorithm>

#include "app/platform/diagnostics.h"

namespace tumbix {
namespace {

// Seconds between looks at a daemon whose output has ended but which has not yet ended.
constexpr double kFirstReapRetry = 0.01;
constexpr double kLastReapRetry = 2.0;

}  // namespace

std::shared_ptr<IpcClient> IpcClient::create(MainQueue& mainQueue, Bundle bundle) {
  return std::make_shared<IpcClient>(mainQueue, std::move(bundle));
}

IpcClient::IpcClient(MainQueue& mainQueue, Bundle bundle) : mainQueue_(mainQueue), bundle_(std::move(bundle)) {}

// Releases the pipes and the reader; the daemon itself is left as it is.
IpcClient::~IpcClient() = default;

void IpcClient::start() {
  if (isRunning_) return;
  const auto executable = bundle_.urlForResource("tumbix-core");
  if (!executable) {
    printLine("IPC: tumbix-core not found in app bundle \u2014 check Build Phases");
    return;
  }
  auto process = std::make_unique<ChildProcess>();
  process->setExecutable(*executable);
  process->setStandardInput(stdinPipe_);
  process->setStandardOutput(stdoutPipe_);

  // In place before the launch, so no output of the daemon can come before it. It
  // refers to the client weakly; the main queue outlives every client.
  std::weak_ptr<IpcClient> weak = weak_from_this();
  MainQueue* queue = &mainQueue_;
  reader_ = std::make_unique<ReadabilityHandler>(stdoutPipe_.readFd(), [weak, queue](std::string_view chunk) {
    if (!chunk.empty()) {
      if (auto self = weak.lock()) self->processIncoming(chunk);
      return;
    }
    // The output has ended; the reader calls no more. Queued after the hand-over of
    // every line decoded before.
    queue->post([weak] { handleStdoutEOF(weak); });
  });

  if (auto error = process->launch()) {
    printLine("IPC: failed to start daemon: " + *error);
    return;
  }
  process_ = std::move(process);
  isRunning_ = true;
  printLine("IPC: daemon started");
}

void IpcClient::handleStdoutEOF(const std::weak_ptr<IpcClient>& weak) {
  if (auto self = weak.lock()) {
    self->isRunning_ = false;
    self->reapEndedDaemon(kFirstReapRetry);
  }
  printLine("IPC: daemon stdout EOF (process died)");
}

// The output ends while the daemon exits, a moment before its status can be collected,
// or a daemon may close its output and live on: it is looked at again, less often each
// time, until it has ended or stop() has waited for it. On the main thread, as stop().
void IpcClient::reapEndedDaemon(double retryDelay) {
  if (!process_ || process_->reapIfExited()) return;
  std::weak_ptr<IpcClient> weak = weak_from_this();
  mainQueue_.after(retryDelay, [weak, retryDelay] {
    if (auto self = weak.lock()) self->reapEndedDaemon(std::min(2 * retryDelay, kLastReapRetry));
  });
}

void IpcClient::processIncoming(std::string_view chunk) {
  buffer_.append(chunk);
  for (;;) {
    const std::size_t lf = buffer_.find('\n');
    if (lf == std::string::npos) {
      if (buffer_.size() > kMaxLineBytes) {
        buffer_.clear();
        discardingLongLine_ = true;
      }
      return;
    }
    // Taken off the buffer before decoding, so each line is looked at once.
    std::string line = buffer_.substr(0, lf);
    buffer_.erase(0, lf + 1);
    if (discardingLongLine_) {
      discardingLongLine_ = false;
      continue;
    }
    auto event = InboundEvent::decode(line);
    if (!event) continue;
    mainQueue_.post([self = shared_from_this(), e = std::move(*event)] { self->deliver(e); });
  }
}

void IpcClient::deliver(const InboundEvent& event) {
  // Looked up now, not when the line was decoded.
  if (onEventReceived) onEventReceived(event);
}

void IpcClient::send(const OutboundCommand& command) {
  if (!isRunning_) return;
  auto json = command.encode();
  if (!json) return;
  *json += '\n';
  stdinPipe_.write(*json);  // a daemon that has gone is a failed write, ignored
}

void IpcClient::stop() {
  if (!isRunning_) return;
  stdinPipe_.closeWrite();
  if (process_) {
    process_->terminate();
    process_->waitUntilExit();
  }
  isRunning_ = false;
  printLine("IPC: daemon terminated");
}

}  // namespace tumbix
