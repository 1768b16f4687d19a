#pragma once
// A byte stream to one peer, plain TCP or TLS over TCP, behind one small interface so that the
// HTTP/1 reader and writer, the relay and the pool are written once for both.
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/ssl.hpp>

#include "kasync/asio.h"

namespace intercept {

namespace asio = kasync::asio;
using kasync::awaitable;
using kasync::error_code;
using tcp = asio::ip::tcp;

class Stream {
 public:
  virtual ~Stream() = default;
  // Some bytes, or an error (asio::error::eof at a clean end).
  virtual awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf) = 0;
  // All of the buffers, or an error.
  virtual awaitable<error_code> write(std::span<const asio::const_buffer> bufs) = 0;
  // No more bytes will be sent (TCP half-close; TLS close_notify).
  virtual awaitable<void> shutdown_send() = 0;
  virtual void close() = 0;
  virtual tcp::socket& socket() = 0;
  virtual bool is_tls() const = 0;

  awaitable<error_code> write(asio::const_buffer buf) { co_return co_await write(std::span(&buf, 1)); }
};

class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket s) : socket_(std::move(s)) {}
  awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf) override;
  awaitable<error_code> write(std::span<const asio::const_buffer> bufs) override;
  awaitable<void> shutdown_send() override;
  void close() override;
  tcp::socket& socket() override { return socket_; }
  bool is_tls() const override { return false; }

 private:
  tcp::socket socket_;
};

class TlsStream final : public Stream {
 public:
  using Inner = asio::ssl::stream<tcp::socket>;
  explicit TlsStream(Inner s) : stream_(std::move(s)) {}
  awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf) override;
  awaitable<error_code> write(std::span<const asio::const_buffer> bufs) override;
  awaitable<void> shutdown_send() override;
  void close() override;
  tcp::socket& socket() override { return stream_.next_layer(); }
  bool is_tls() const override { return true; }
  Inner& inner() { return stream_; }

 private:
  Inner stream_;
};

}  // namespace intercept
