#pragma once
// One client connection: a reader, a writer and the connection task between them, with
// bounded queues both ways so that no client can make the service wait.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ipc/server.h"
#include "kasync/asio.h"
#include "kasync/broadcast.h"
#include "state/app_state.h"

namespace kelvo::ipc {

inline constexpr std::size_t kRequestQueueLines = 1024;
inline constexpr std::uint64_t kRequestQueueBytes = 16777216;
inline constexpr std::size_t kControlLaneLines = 1024;
inline constexpr std::size_t kEventLaneLines = 8;
inline constexpr std::chrono::seconds kGapTick{1};
// Event-bus lines taken per pass of the connection task, and lines (or bytes) per socket write.
inline constexpr std::size_t kBusBatch = 256;
inline constexpr std::size_t kWriteBatchLines = 1024;
inline constexpr std::size_t kWriteBatchBytes = 262144;
// The connection task lets its writer run once this many lines wait, or after this many passes.
inline constexpr std::size_t kYieldLines = 64;
inline constexpr unsigned kYieldPasses = 16;
// A few event lines wait this long for more before an app connection writes them: one write
// and one wake-up then carry dozens of lines at full load, instead of a couple each.
inline constexpr std::chrono::microseconds kEventLinger{500};
inline constexpr std::size_t kLingerLines = 64;
// How long a closing connection may take to write what it still owes before it is cut.
inline constexpr std::chrono::seconds kFlushLimit{5};
// How long "core.shutdown" waits for its reply to be written before stopping regardless.
inline constexpr std::chrono::milliseconds kShutdownReplyLimit{1000};

using EventRelay = kasync::Broadcast<std::string>::Relay;

// The connection task; returns when the connection closes (its writer may still be flushing).
// `write_half` is a second socket over the same connection (see `split_socket`). With a relay
// of the event bus, the connection waits for events through it.
kasync::awaitable<void> handle_conn(UnixSocket stream, UnixSocket write_half, std::shared_ptr<AppState> state,
                                    std::shared_ptr<ServerLife> life = nullptr,
                                    std::shared_ptr<EventRelay> relay = nullptr);

// A second descriptor of `stream` for writing, so that reading and writing never share a
// socket object; fails when descriptors run out.
kasync::error_code split_socket(UnixSocket& stream, UnixSocket& write_half);

// Ids of accepted connections, from 1, never reused.
std::uint64_t take_conn_id();

}  // namespace kelvo::ipc
