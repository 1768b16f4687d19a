#pragma once
// What the Web Inspector bridge reaches of the service: its own part of the state, the event
// bus its notifications go out on, and the stop signal. Copies share the one state.
#include <memory>

#include "async/shutdown_token.h"
#include "state/event_sink.h"
#include "wir_state/shared.h"

namespace kelvo::wir_manager {

struct BridgeHandles {
  std::shared_ptr<wir_state::Shared> wir;
  std::shared_ptr<EventSink> events;
  async::ShutdownToken shutdown;
};

}  // namespace kelvo::wir_manager
