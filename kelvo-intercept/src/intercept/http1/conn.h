#pragma once
// One HTTP/1 connection as its readers see it, on either side, and the client connection the
// server side adds to it.
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/beast/core/flat_buffer.hpp>

#include "intercept/http1/ready_wait.h"
#include "intercept/stream.h"
#include "async/recycling_allocator.h"

namespace kelvo::intercept {

// A connection's read buffer: it is let go while the connection waits for its next request and
// taken again when the request comes, in steps of 4 KiB; a thread's busy connections pass the
// blocks among themselves.
using ReadBuffer = boost::beast::basic_flat_buffer<async::RecyclingAllocator<char, 4096, 64>>;

// The read side of one connection, shared by its head reader and the wire body being read.
struct Conn {
  explicit Conn(std::shared_ptr<Stream> s) : stream(std::move(s)) {}
  std::shared_ptr<Stream> stream;
  ReadBuffer buffer;                 // bytes read and not parsed yet
  bool body_active = false;          // a wire body is still reading from the stream
  bool broken = false;               // no further message can be read (error, dropped body)
  // Called once when the current wire body ends; `clean` when the message was read whole.
  std::function<void(bool clean)> on_body_end;
  // A readiness wait still pending on the stream, left by the last exchange's client-gone
  // watch for the wait for the next request to take over.
  std::shared_ptr<ReadyWait> ready;
};

// A client's connection (or an intercepted tunnel in it), whatever it turns out to speak.
struct ServerConn : Conn {
  using Conn::Conn;
  bool response_started = false;  // no "100 Continue" any more
  // When set: emitting it cancels what the connection's coroutine awaits (it was spawned with
  // this signal's slot). Emitted on the connection's thread only.
  std::shared_ptr<asio::cancellation_signal> cancel_coroutine;
};

}  // namespace kelvo::intercept
