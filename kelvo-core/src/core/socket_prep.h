#pragma once
// Prepares the IPC socket path and binds the listener owner-only.
#include <filesystem>
#include <string>
#include <boost/asio/local/stream_protocol.hpp>

#include "kasync/asio.h"

namespace kelvo::core {

struct BoundSocket {
  std::optional<kasync::asio::local::stream_protocol::acceptor> acceptor;
  std::string error;
};

// Removes only a stale socket (one that refuses connections). A file of another kind, or a
// socket another instance still serves, is an error and is left alone.
BoundSocket bind_ipc_socket(kasync::asio::io_context& io, const std::filesystem::path& path);

}  // namespace kelvo::core
