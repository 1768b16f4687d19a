#pragma once
// A byte stream to one peer, plain TCP or TLS over TCP, behind one small interface so that the
// HTTP/1 reader and writer, the relay and the pool are written once for both.
#include <memory>
#include <span>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>
#include <string>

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
  // No more bytes will be sent: a TCP half-close, for TLS too (waiting for the peer's
  // close_notify could stall for ever, and every message sent is framed anyway).
  awaitable<void> shutdown_send();
  void close();
  virtual tcp::socket& socket() = 0;
  virtual bool is_tls() const = 0;

  awaitable<error_code> write(asio::const_buffer buf) { co_return co_await write(std::span(&buf, 1)); }
};

class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket s) : socket_(std::move(s)) {}
  awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf) override;
  using Stream::write;
  awaitable<error_code> write(std::span<const asio::const_buffer> bufs) override;
  tcp::socket& socket() override { return socket_; }
  bool is_tls() const override { return false; }

 private:
  tcp::socket socket_;
};

// TLS over a TCP socket, driven through memory buffers: the bytes of a socket read feed as
// many records as arrived, and what TLS produces for one write (several records) leaves in
// one socket write. One reader and one writer may be active at the same time.
class TlsStream final : public Stream {
 public:
  enum class Role { client, server };
  // The SSL object is made from `ctx` now (it holds its own reference to the context).
  TlsStream(tcp::socket s, SSL_CTX* ctx);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;

  SSL* native_handle() { return ssl_; }
  // `received`: bytes already read off the socket (the server side's peeked ClientHello).
  // Errors of the TLS library are in asio's ssl category, as the handshake callers expect.
  awaitable<error_code> handshake(Role role, asio::const_buffer received = {});

  awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf) override;
  using Stream::write;
  awaitable<error_code> write(std::span<const asio::const_buffer> bufs) override;
  tcp::socket& socket() override { return socket_; }
  bool is_tls() const override { return true; }

 private:
  awaitable<error_code> fill();           // one socket read into the TLS input
  awaitable<error_code> flush();          // sends what TLS has produced (the caller holds the turn)
  awaitable<error_code> flush_if_free();  // the reader's flush: left to an active writer
  error_code failure(int ret);            // the error of a failed TLS call

  tcp::socket socket_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  std::unique_ptr<char[]> in_buf_;
  std::string out_buf_;
  bool eof_ = false;      // the socket has no more bytes
  bool writing_ = false;  // a flush is under way
  asio::steady_timer write_free_;  // cancelled when a reader's flush ends
};

}  // namespace intercept
