#pragma once
// A connection's writer: the rest of a line the connection task began (its spill) first, then
// the control lane in batches of lines, then the event lane a line at a time. A closing
// connection still writes what its control lane holds, within a bounded time.
#include <memory>

#include "ipc/connection_state.h"

namespace kelvo::ipc {

// Writes until the connection closes and its control lane is written, or a write fails or is
// cut; then closes the write half and ends `writer_done`.
async::awaitable<void> writer_task(std::shared_ptr<Connection> c);

// Once the connection task has closed, gives the writer a bounded time to flush, then cuts it.
async::awaitable<void> flush_deadline(std::shared_ptr<Connection> c);

}  // namespace kelvo::ipc
