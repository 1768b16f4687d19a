#pragma once
// The event bus: finished notification lines for every "app" connection of the socket.
#include <cstddef>
#include <string>

#include "async/broadcast.h"

namespace kelvo {

inline constexpr std::size_t kEventBusCapacity = 4096;

struct EventSink {
  async::Broadcast<std::string> event_bus{kEventBusCapacity};

  // Puts a finished line on the event bus; dropped silently when no one listens.
  void emit(std::string line) { event_bus.send(std::move(line)); }
};

}  // namespace kelvo
