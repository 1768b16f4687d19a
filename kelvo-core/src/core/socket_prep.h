#pragma once
// Prepares the IPC socket path and binds the listener owner-only.
#include <filesystem>
#include <string>
#include <boost/asio/local/stream_protocol.hpp>

#include "kasync/asio.h"
#include "kasync/result.h"

namespace kelvo::core {

// Removes only a stale socket (one that refuses connections). A file of another kind, or a
// socket another instance still serves, is an error and is left alone.
kasync::TextResult<kasync::asio::local::stream_protocol::acceptor> bind_ipc_socket(kasync::asio::io_context& io, const std::filesystem::path& path);

}  // namespace kelvo::core
