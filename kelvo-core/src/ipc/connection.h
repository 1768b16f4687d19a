#pragma once
// One client connection: a reader, a writer and the connection task between them, with
// bounded queues both ways so that no client can make the service wait. Each has a file of its
// own: connection_reader.h, connection_writer.h, connection_task.h (what they share is in
// connection_state.h).
#include <cstdint>
#include <memory>
#include <string>

#include "ipc/server.h"
#include "async/asio.h"
#include "async/broadcast.h"
#include "state/app_state.h"

namespace kelvo::ipc {

using EventRelay = async::Broadcast<std::string>::Relay;

// The connection task; returns when the connection closes (its writer may still be flushing).
// `write_half` is a second socket over the same connection (see `split_socket`). With a relay
// of the event bus, the connection waits for events through it.
async::awaitable<void> handle_connection(UnixSocket stream, UnixSocket write_half, std::shared_ptr<AppState> state,
                                          std::shared_ptr<ServerLife> life = nullptr,
                                          std::shared_ptr<EventRelay> relay = nullptr);

// A second descriptor of `stream` for writing, so that reading and writing never share a
// socket object; fails when descriptors run out.
async::error_code split_socket(UnixSocket& stream, UnixSocket& write_half);

// Ids of accepted connections, from 1, never reused.
std::uint64_t take_connection_id();

}  // namespace kelvo::ipc
