#pragma once
// A connection's reader: frames the lines the client sends and queues them as requests, within
// the request queue's line and byte budgets; a client over either is cut off.
#include <memory>

#include "ipc/connection_state.h"

namespace kelvo::ipc {

// Reads until the client ends, errs or overruns, or the connection closes; then closes it.
async::awaitable<void> reader_task(std::shared_ptr<Connection> c, UnixSocket sock);

}  // namespace kelvo::ipc
