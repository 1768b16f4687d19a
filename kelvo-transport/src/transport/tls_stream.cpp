#include "transport/tls_stream.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <iterator>
#include <new>

namespace kelvo::transport {

namespace {
constexpr std::size_t kTlsInput = 64 * 1024;   // one socket read: up to four full records
constexpr std::size_t kTlsOutput = 64 * 1024;  // plaintext encrypted before a socket write
// A tail this short is encrypted with the piece before it, so that both leave in one socket
// write (an HTTP/2 batch is a little over kTlsOutput: frame headers).
constexpr std::size_t kTlsShortTail = 4 * 1024;
// Room for the records of one kTlsOutput piece and a short tail (five records and their
// framing) on top of what a reader's answer may have left.
constexpr std::size_t kTlsOutputBuffer = kTlsOutput + 8 * 1024;

// SSL_free_buffers refuses while a record is half read (its header in, its body not yet) from
// 3.0.14, 3.1.6, 3.2.2 and 3.3.1 on; earlier libraries free the buffer that header is in.
bool free_buffers_is_safe() {
  static const bool safe = [] {
    const unsigned long v = OpenSSL_version_num();  // 0xMNN00PP0
    const unsigned long major = v >> 28, minor = (v >> 20) & 0xff, patch = (v >> 4) & 0xff;
    if (major != 3) return major > 3;
    static constexpr unsigned long kFixedPatch[] = {14, 6, 2, 1};  // of 3.0 to 3.3
    return minor >= std::size(kFixedPatch) || patch >= kFixedPatch[minor];
  }();
  return safe;
}
}  // namespace

TlsStream::TlsStream(std::shared_ptr<Stream> lower, SSL_CTX* ctx)
    : lower_(std::move(lower)), ssl_(SSL_new(ctx)), buffers_(kTlsInput, kTlsOutputBuffer),
      write_free_(lower_->get_executor(), asio::steady_timer::time_point::max()) {
  if (!ssl_) throw std::bad_alloc();
  BIO* bio = buffers_.make_bio();
  SSL_set_bio(ssl_, bio, bio);
  // TLS's own record buffers are kept while the stream is busy (releasing them as each record
  // ends would make a buffer per record) and given back when it waits: release_tls_buffers().
  // With a library whose SSL_free_buffers may free a half-read record, TLS releases them
  // itself, as each record ends.
  if (!free_buffers_is_safe()) SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
#ifdef SSL_OP_NO_RENEGOTIATION
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);  // writes then never need to read
#endif  // libraries without the option refuse renegotiation by default
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

bool TlsStream::move_to(const asio::any_io_executor& ex) {
  if (writing_ || !lower_->move_to(ex)) return false;
  write_free_ = asio::steady_timer(ex, asio::steady_timer::time_point::max());
  return true;
}

void TlsStream::release_tls_buffers() {
  if (!free_buffers_is_safe()) return;  // TLS releases them itself
  // Only with nothing in them: no record partly read, no plaintext waiting, no write under way.
  if (writing_ || SSL_in_init(ssl_) || SSL_has_pending(ssl_) || buffers_.input_pending() > 0) return;
  (void)SSL_free_buffers(ssl_);  // refuses, and keeps them, while anything is still in them
}

error_code TlsStream::failure(int ret) {
  const int kind = SSL_get_error(ssl_, ret);
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (auto code = ERR_get_error()) {
    ERR_clear_error();
    return error_code(static_cast<int>(code), asio::error::get_ssl_category());
  }
  return asio::ssl::error::stream_truncated;
}

awaitable<error_code> TlsStream::fill() {
  if (eof_) co_return asio::error::eof;
  if (buffers_.input_pending() == 0 && !lower_->readable_now()) {
    // A quiet peer is waited for holding no buffer; it is made again once bytes are there.
    buffers_.release_input();
    release_tls_buffers();
    ++quiet_waits_;
    auto ec = co_await lower_->wait_readable();
    --quiet_waits_;
    if (ec) co_return ec;
  }
  // TLS asks for more only with less than a record held, so the room is most of the buffer.
  // The buffer must stay while the read fills it, whoever else waits for bytes meanwhile.
  filling_ = true;
  auto [ec, n] = co_await lower_->read_some(buffers_.input_room());
  filling_ = false;
  buffers_.commit_input(n);
  if (ec == asio::error::eof) eof_ = true;
  co_return n > 0 ? error_code{} : ec;
}

awaitable<error_code> TlsStream::flush() {
  // Straight from the buffer; the bytes are released only once written, so records that a
  // reader adds meanwhile land behind them. Re-checked after every write for those.
  while (buffers_.output_pending() > 0) {
    const auto data = buffers_.output_data();
    auto ec = co_await lower_->write(data);
    if (ec) co_return ec;
    buffers_.consume_output(data.size());
  }
  buffers_.release_output();
  co_return error_code{};
}

awaitable<error_code> TlsStream::flush_if_free() {
  if (writing_ || buffers_.output_pending() == 0) co_return error_code{};
  writing_ = true;
  auto ec = co_await flush();
  writing_ = false;
  write_free_.cancel();
  co_return ec;
}

bool TlsStream::readable_now() {
  return SSL_pending(ssl_) > 0 || buffers_.input_pending() > 0 || eof_ || lower_->readable_now();
}

awaitable<error_code> TlsStream::wait_readable() {
  if (SSL_pending(ssl_) > 0 || buffers_.input_pending() > 0 || eof_) co_return error_code{};
  if (!filling_) {  // nothing is held while the peer is quiet
    buffers_.release_input();
    release_tls_buffers();
  }
  ++quiet_waits_;
  auto ec = co_await lower_->wait_readable();
  --quiet_waits_;
  co_return ec;
}

awaitable<error_code> TlsStream::handshake(Role role, asio::const_buffer received) {
  if (role == Role::server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
  if (!buffers_.add_input(static_cast<const char*>(received.data()), received.size()))
    co_return error_code(asio::error::no_buffer_space);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      auto ec = co_await flush_if_free();
      co_return ec;
    }
    const int kind = SSL_get_error(ssl_, r);
    if (kind == SSL_ERROR_WANT_WRITE) {  // the output ring is full: send, then go on
      if (auto ec = co_await flush_if_free()) co_return ec;
      continue;
    }
    if (kind != SSL_ERROR_WANT_READ) {
      auto err = failure(r);
      co_await flush_if_free();  // the alert, so the peer learns why
      co_return err == asio::error::eof ? error_code(asio::ssl::error::stream_truncated) : err;
    }
    if (auto ec = co_await flush_if_free()) co_return ec;
    if (auto ec = co_await fill()) co_return ec;
  }
}

awaitable<std::pair<error_code, std::size_t>> TlsStream::read_some(asio::mutable_buffer buf) {
  auto* out = static_cast<char*>(buf.data());
  std::size_t got = 0;
  for (;;) {
    // Everything already decrypted or decryptable goes into this read.
    while (got < buf.size()) {
      ERR_clear_error();
      std::size_t n = 0;
      const int r = SSL_read_ex(ssl_, out + got, buf.size() - got, &n);
      if (r == 1) {
        got += n;
        continue;
      }
      const int kind = SSL_get_error(ssl_, r);
      if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) break;  // WANT_WRITE: flushed below
      auto err = failure(r);
      // A peer that closes TCP without close_notify is common; treat it as a plain end.
      if (err == asio::ssl::error::stream_truncated) err = asio::error::eof;
      if (got > 0) break;  // hand on what arrived; the error shows on the next read
      co_return std::pair{err, std::size_t{0}};
    }
    // Reading may have made TLS answer (a key update, a session ticket's acknowledgement).
    auto wec = co_await flush_if_free();
    if (got > 0 || buf.size() == 0) co_return std::pair{error_code{}, got};
    if (wec) co_return std::pair{wec, std::size_t{0}};
    if (auto ec = co_await fill()) co_return std::pair{ec, std::size_t{0}};
  }
}

awaitable<error_code> TlsStream::write(std::span<const asio::const_buffer> bufs) {
  while (writing_) {  // a reader's flush is under way; it cancels the timer when done
    auto waited = co_await write_free_.async_wait(async::as_result);
    (void)waited;  // cancelled when the turn is free
    write_free_.expires_at(asio::steady_timer::time_point::max());
  }
  writing_ = true;
  error_code ec;
  for (const auto& b : bufs) {
    auto* p = static_cast<const char*>(b.data());
    std::size_t left = b.size();
    while (left > 0 && !ec) {
      const std::size_t piece = left <= kTlsOutput + kTlsShortTail ? left : kTlsOutput;
      ERR_clear_error();
      std::size_t n = 0;
      if (const int r = SSL_write_ex(ssl_, p, piece, &n); r != 1) {
        // The output ring is full: send it, then repeat the same write (TLS requires that).
        if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_WRITE) {
          ec = co_await flush();
          continue;
        }
        ec = failure(r);
        break;
      }
      p += n;
      left -= n;
      if (buffers_.output_pending() >= kTlsOutput) ec = co_await flush();
    }
    if (ec) break;
  }
  if (!ec) ec = co_await flush();
  writing_ = false;
  // A reader that waits for the peer let its buffers go before this write made them again.
  if (quiet_waits_ > 0) release_tls_buffers();
  co_return ec;
}

}  // namespace kelvo::transport
