#pragma once
// A byte stream to one peer (a socket, or TLS over another stream: tls_stream.h) behind one
// small interface, so that the protocols above (HTTP, the device services) are written once for
// every kind of stream.
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include <unistd.h>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "async/asio.h"

namespace kelvo::transport {

namespace asio = async::asio;
using async::awaitable;
using async::error_code;
using tcp = asio::ip::tcp;

// Socket checks that neither wait nor read: shared by every socket protocol.
bool socket_readable_now(int fd);
bool socket_peer_closed(int fd);

class Stream {
 public:
  virtual ~Stream() = default;
  // Some bytes, or an error (asio::error::eof at a clean end).
  virtual awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf) = 0;
  // All of the buffers, or an error.
  virtual awaitable<error_code> write(std::span<const asio::const_buffer> bufs) = 0;
  // Waits, reading nothing and holding no buffer, until the peer has sent something or gone.
  // `cancel()` ends the wait with operation_aborted.
  virtual awaitable<error_code> wait_readable() = 0;
  // As wait_readable, without a coroutine: `done` is called on the stream's executor (with
  // operation_aborted after `cancel()`). False: this stream cannot, and `done` is dropped.
  virtual bool watch_readable(std::function<void(error_code)> /*done*/) { return false; }
  // A read that does not wait: what is there now (an error, asio::error::eof at the end), or
  // nothing when no byte is there or the stream cannot read without waiting.
  virtual std::optional<std::pair<error_code, std::size_t>> read_now(asio::mutable_buffer /*buf*/) {
    return std::nullopt;
  }
  // Without waiting: bytes (or the peer's end) are there to be read.
  virtual bool readable_now() = 0;
  // Without waiting: the peer has closed or reset its side, so what a read gives next is the end.
  virtual bool peer_closed() = 0;
  // Cancels the waits, reads and writes in progress.
  virtual void cancel() = 0;
  // No more bytes will be sent: a transport half-close, for TLS too (waiting for the peer's
  // close_notify could stall for ever, and every message sent is framed anyway).
  virtual awaitable<void> shutdown_send() = 0;
  virtual void close() = 0;
  virtual bool is_tls() const = 0;
  virtual asio::any_io_executor get_executor() = 0;
  // From now on `ex`'s context runs this stream's I/O (so that another thread can read it
  // without every completion passing through the old one). Only while no operation is in
  // progress. False: this stream cannot move, and stays where it was.
  virtual bool move_to(const asio::any_io_executor& /*ex*/) { return false; }

  awaitable<error_code> write(asio::const_buffer buf) { co_return co_await write(std::span(&buf, 1)); }
};

// A stream socket of any protocol (TCP, or a Unix-domain socket).
template <class Protocol>
class SocketStream final : public Stream {
 public:
  using Socket = asio::basic_stream_socket<Protocol>;
  explicit SocketStream(Socket s) : socket_(std::move(s)) {}
  awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await socket_.async_read_some(buf, async::as_result);
    co_return std::pair{ec, n};
  }
  using Stream::write;
  awaitable<error_code> write(std::span<const asio::const_buffer> bufs) override {
    auto [ec, n] = co_await asio::async_write(socket_, bufs, async::whole_writes, async::as_result);
    co_return ec;
  }
  awaitable<error_code> wait_readable() override {
    auto [ec] = co_await socket_.async_wait(Socket::wait_read, async::as_result);
    co_return ec;
  }
  bool watch_readable(std::function<void(error_code)> done) override {
    socket_.async_wait(Socket::wait_read, std::move(done));
    return true;
  }
  std::optional<std::pair<error_code, std::size_t>> read_now(asio::mutable_buffer buf) override {
    error_code ec;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);  // else the read could block
    if (ec) return std::nullopt;
    const std::size_t n = socket_.read_some(buf, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    return std::pair{ec, n};
  }
  bool readable_now() override { return socket_readable_now(socket_.native_handle()); }
  bool peer_closed() override { return socket_peer_closed(socket_.native_handle()); }
  void cancel() override {
    error_code ec;
    socket_.cancel(ec);
  }
  awaitable<void> shutdown_send() override {
    error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    co_return;
  }
  void close() override {
    error_code ec;
    socket_.close(ec);
  }
  bool is_tls() const override { return false; }
  asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  bool move_to(const asio::any_io_executor& ex) override {
    error_code ec;
    const auto protocol = socket_.local_endpoint(ec).protocol();
    if (ec) return false;
    const auto fd = socket_.release(ec);
    if (ec) return false;
    Socket moved(ex);
    moved.assign(protocol, fd, ec);
    if (ec) ::close(fd);  // registering failed: the stream is closed, and says so on its next call
    socket_ = std::move(moved);
    return true;
  }
  Socket& socket() { return socket_; }

 private:
  Socket socket_;
};

using TcpStream = SocketStream<tcp>;
using UnixStream = SocketStream<asio::local::stream_protocol>;

// One write of `bufs`, given up with asio::error::timed_out once it has taken `limit` (max: no
// limit). The limit is a timer beside the write that cancels the stream when it fires, not a
// race of two coroutines, which would spawn two of them for every write. Cancelling the stream
// also ends its other operations (a read waiting beside the write): the caller is ending it anyway.
awaitable<error_code> write_within(Stream& out, std::span<const asio::const_buffer> bufs, std::chrono::milliseconds limit);
awaitable<error_code> write_within(Stream& out, asio::const_buffer buf, std::chrono::milliseconds limit);

}  // namespace kelvo::transport
