#pragma once
// The framework's byte streams are those of the transport library (kelvo-transport), named here
// in the framework's namespace.
#include <string>

#include "transport/stream.h"
#include "transport/tls_stream.h"

namespace kelvo::intercept {

namespace asio = async::asio;
using async::awaitable;
using async::error_code;
using tcp = asio::ip::tcp;

using transport::SocketStream;
using transport::Stream;
using transport::TcpStream;
using transport::TlsStream;
using transport::UnixStream;

}  // namespace kelvo::intercept
