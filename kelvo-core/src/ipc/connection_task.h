#pragma once
// The connection task: takes requests, direct lines and both buses' lines in turn (see
// connection_sources.h), answers requests through the dispatcher and hands every line to the writer,
// or writes event lines itself while the writer is idle. Its ticker marks when a console-gap
// notice may go out.
#include <memory>

#include "ipc/connection_state.h"
#include "ipc/connection.h"

namespace kelvo::ipc {

// Runs until the connection closes, then closes it, also when something below threw.
async::awaitable<void> run_connection_task(std::shared_ptr<Connection> c,
                                            async::Broadcast<std::string>::Receiver event_rx,
                                            async::Broadcast<std::string>::Receiver console_rx,
                                            std::shared_ptr<EventRelay> relay);

// Sets the connection's tick once a second until it closes.
async::awaitable<void> ticker(std::shared_ptr<Connection> c);

}  // namespace kelvo::ipc
