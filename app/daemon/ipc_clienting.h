#pragma once

#include <functional>

#include "app/models/inbound_event.h"
#include "app/models/outbound_command.h"

namespace tumbix {

// How the view model holds the daemon client: it hears of events and sends commands,
// and cannot see whether the daemon runs.
class IpcClienting {
 public:
  virtual ~IpcClienting() = default;

  // Called on the main thread with each decoded event, in the order of the lines.
  std::function<void(const InboundEvent&)> onEventReceived;

  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void send(const OutboundCommand& command) = 0;
};

}  // namespace tumbix
