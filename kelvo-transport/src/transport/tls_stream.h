#pragma once
// TLS over any other `Stream`, driven through memory buffers.
#include <memory>

#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>

#include "transport/stream.h"
#include "transport/tls_buffers.h"

namespace kelvo::transport {

// TLS over any lower stream, driven through memory buffers (tls_buffers.h): the lower stream
// reads straight into the input buffer and writes straight from the output buffer, so no byte
// is copied between the socket and TLS; neither buffer, nor TLS's own record buffers, is held
// while the stream is idle. The bytes of one lower read feed as many records as arrived, and what
// TLS produces for one write (several full records) leaves in one lower write. One reader and
// one writer may be active at the same time.
class TlsStream final : public Stream {
 public:
  enum class Role { client, server };
  // The SSL object is made from `ctx` now (it holds its own reference to the context).
  TlsStream(std::shared_ptr<Stream> lower, SSL_CTX* ctx);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;

  SSL* native_handle() { return ssl_; }
  // `received`: bytes already read off the socket (the server side's peeked ClientHello).
  // Errors of the TLS library are in asio's ssl category, as the handshake callers expect.
  awaitable<error_code> handshake(Role role, asio::const_buffer received = {});

  awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf) override;
  using Stream::write;
  awaitable<error_code> write(std::span<const asio::const_buffer> bufs) override;
  awaitable<error_code> wait_readable() override;
  bool readable_now() override;
  bool peer_closed() override { return lower_->peer_closed(); }
  void cancel() override { lower_->cancel(); }
  awaitable<void> shutdown_send() override { return lower_->shutdown_send(); }
  void close() override { lower_->close(); }
  bool is_tls() const override { return true; }
  asio::any_io_executor get_executor() override { return lower_->get_executor(); }
  bool move_to(const asio::any_io_executor& ex) override;

  // The bytes of buffers this stream holds between TLS and the lower stream (none while idle).
  std::size_t buffers_held() const { return buffers_.held(); }

 private:
  awaitable<error_code> fill();           // one lower read into the TLS input
  awaitable<error_code> flush();          // sends what TLS has produced (the caller holds the turn)
  awaitable<error_code> flush_if_free();  // the reader's flush: left to an active writer
  error_code failure(int ret);            // the error of a failed TLS call
  void release_tls_buffers();             // TLS's record buffers go, if nothing is in them


  std::shared_ptr<Stream> lower_;
  SSL* ssl_ = nullptr;
  TlsBuffers buffers_;  // outlives ssl_, whose BIO reads and writes it
  bool eof_ = false;      // the lower stream has no more bytes
  bool writing_ = false;  // a flush is under way
  bool filling_ = false;  // a read off the lower stream into the input buffer is under way
  int quiet_waits_ = 0;  // waits for the peer's next bytes under way (a quiet peer)
  asio::steady_timer write_free_;  // cancelled when a reader's flush ends
};

}  // namespace kelvo::transport
