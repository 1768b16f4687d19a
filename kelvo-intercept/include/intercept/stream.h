#pragma once
// The framework's byte streams are those of the transport library (kelvo-transport), named here
// in the framework's namespace.
#include <string>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "transport/stream.h"
#include "transport/tls_stream.h"

namespace intercept {

namespace asio = kasync::asio;
using kasync::awaitable;
using kasync::error_code;
using tcp = asio::ip::tcp;

using transport::SocketStream;
using transport::Stream;
using transport::TcpStream;
using transport::TlsStream;
using transport::UnixStream;
using transport::socket_peer_closed;
using transport::socket_readable_now;

}  // namespace intercept
