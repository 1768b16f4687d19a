#pragma once
// Prepares the IPC socket path and binds the listener owner-only.
#include <filesystem>
#include <string>
#include <boost/asio/local/stream_protocol.hpp>

#include "async/asio.h"
#include "async/result.h"

namespace kelvo::core {

// Removes only a stale socket (one that refuses connections). A file of another kind, or a
// socket another instance still serves, is an error and is left alone.
async::TextResult<async::asio::local::stream_protocol::acceptor> bind_ipc_socket(async::asio::io_context& io, const std::filesystem::path& path);

}  // namespace kelvo::core
