#include "intercept/h2/connection.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "intercept/h2/body.h"

namespace kelvo::intercept {
using namespace async::asio::experimental::awaitable_operators;

namespace {
// One read's worth: what one socket read into TLS brings (four records), so that a busy
// connection feeds nghttp2 once per socket read. Held only while bytes are there to read, so
// that idle connections stay cheap.
constexpr std::size_t kReadBuffer = 64 * 1024;
// What one write gathers from the session before it goes out (four TLS records of DATA
// frames), and the room kept for it: a frame may start just below the mark.
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kBatchRoom = kWriteBatch + 16 * 1024 + 64;
// What the reader feeds nghttp2 in one turn before the other connections on its thread get
// theirs. Decoding can cost far more than the bytes (header blocks of one-byte references to a
// large table entry): one read's worth in one go held the thread for milliseconds.
constexpr std::size_t kFeedTurn = 16 * 1024;
// How long the GOAWAY of a session ended for bad input may take to go out.
constexpr auto kGoawayFlush = std::chrono::seconds(1);
}  // namespace

std::unique_ptr<nghttp2_option, H2OptionsDeleter> h2_session_options(const H2RoleLimits& limits) {
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_outbound_ack(opt, limits.max_queued_acks);
  nghttp2_option_set_max_continuations(opt, limits.max_continuations);
  return std::unique_ptr<nghttp2_option, H2OptionsDeleter>(opt);
}

H2Connection::H2Connection(std::shared_ptr<Stream> stream, std::unique_ptr<H2Memory> memory)
    : stream_(std::move(stream)),
      memory_(std::move(memory)),
      wake_(stream_->get_executor(), asio::steady_timer::time_point::max()),
      deadline_(stream_->get_executor(), asio::steady_timer::time_point::max()) {}

std::shared_ptr<H2Connection> H2Connection::make(std::shared_ptr<Stream> stream, Role role,
                                                 nghttp2_session_callbacks* callbacks, void* user,
                                                 const nghttp2_option* options) {
  H2Outbound::set_callbacks(callbacks);
  auto memory = std::make_unique<H2Memory>();
  nghttp2_session* session = nullptr;
  const int rv = role == Role::server ? nghttp2_session_server_new3(&session, callbacks, user, options, memory->mem())
                                      : nghttp2_session_client_new3(&session, callbacks, user, options, memory->mem());
  if (rv != 0) return nullptr;
  memory->session_made();
  std::shared_ptr<H2Connection> conn(new H2Connection(std::move(stream), std::move(memory)));
  conn->session_ = session;
  return conn;
}

std::size_t H2Connection::buffers_held() const {
  const std::size_t batch = batch_.capacity() > std::string().capacity() ? batch_.capacity() : 0;  // past the inline bytes
  return (read_buffer_ ? kReadBuffer : 0) + batch + (memory_ ? memory_->frame_pages_held() : 0);
}

void H2Connection::release_if_idle() {
  if (!reader_waiting_ || !writer_waiting_) return;
  read_buffer_.reset();
  std::string().swap(batch_);
  if (memory_) memory_->release_idle();
}

H2Connection::~H2Connection() { nghttp2_session_del(session_); }

void H2Connection::wake() { wake_.cancel(); }

void H2Connection::consume(std::int32_t id, std::size_t n) {
  if (ended_ || n == 0) return;
  nghttp2_session_consume(session_, id, n);  // the connection's part counts for a closed stream too
  wake();
}

void H2Connection::reset(std::int32_t id, std::uint32_t code) {
  if (ended_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  wake();
}

void H2Connection::set_deadline(std::chrono::steady_clock::time_point t) {
  // A timer's handler rather than a coroutine watching it: an idle connection keeps no frame
  // for it. Setting the expiry anew ends the wait before with operation_aborted.
  deadline_.expires_at(t);
  if (t == asio::steady_timer::time_point::max()) return;
  deadline_.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->ended_) return;
    self->deadline_.expires_at(asio::steady_timer::time_point::max());
    if (self->on_deadline) self->on_deadline();
    self->wake();
  });
}

bool H2Connection::feed(const char* data, std::size_t n) {
  auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
  if (rv < 0) {
    spdlog::debug("HTTP/2 session ended: {}", nghttp2_strerror(static_cast<int>(rv)));
    end_.fatal = nghttp2_strerror(static_cast<int>(rv));
    return false;
  }
  wake();
  return true;
}

bool H2Connection::batch_full() const { return gathering_ && gathering_->size() >= kWriteBatch; }

bool H2Connection::gather(std::string& out) {
  // Reserved once per busy spell, so that appending frames never moves what is gathered.
  if (out.capacity() < kBatchRoom) out.reserve(kBatchRoom);
  gathering_ = &out;
  const std::size_t before = out.size();
  bool ok = true;
  while (out.size() < kWriteBatch) {
    const std::uint8_t* data = nullptr;
    // DATA frames go into `out` from inside this call (H2Outbound's send callback); other
    // frames come back here.
    auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      spdlog::debug("HTTP/2 session send failed: {}", nghttp2_strerror(static_cast<int>(n)));
      ok = false;
      break;
    }
    if (n > 0) out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    else break;
  }
  gathering_ = nullptr;
  if (memory_ && out.size() > before) memory_->frames_written();  // a frame header was laid out there
  return ok;
}

void H2Connection::reader_ended(error_code ec) {
  end_.peer_gone = true;
  // A write that failed (a stalled one cancels the whole stream) says why; the reader's wait
  // ended by that cancel does not.
  if (!end_.write_failed) end_.error = ec;
}

awaitable<void> H2Connection::reader(std::string already_read) {
  const auto ex = co_await asio::this_coro::executor;
  if (!already_read.empty() && !feed(already_read.data(), already_read.size())) co_return;
  std::string().swap(already_read);
  for (;;) {
    if (!stream_->readable_now()) {
      reader_waiting_ = true;
      read_buffer_.reset();
      release_if_idle();
      auto ec = co_await stream_->wait_readable();
      reader_waiting_ = false;
      if (ec) {
        reader_ended(ec);
        co_return;
      }
    }
    if (!read_buffer_) read_buffer_.reset(new char[kReadBuffer]);
    auto [ec, n] = co_await stream_->read_some(asio::buffer(read_buffer_.get(), kReadBuffer));
    for (std::size_t at = 0; at < n;) {
      if (at > 0) co_await asio::post(ex, async::use_awaitable);
      const std::size_t part = std::min(kFeedTurn, n - at);
      if (!feed(read_buffer_.get() + at, part)) co_return;
      at += part;
    }
    if (ec) {
      reader_ended(ec);
      co_return;
    }
  }
}

awaitable<error_code> H2Connection::write(const std::string& out) {
  co_return co_await transport::write_within(*stream_, asio::buffer(out), write_stall_);
}

awaitable<void> H2Connection::writer() {
  for (;;) {
    batch_.clear();
    if (!gather(batch_)) co_return;
    if (!batch_.empty()) {
      if (auto ec = co_await write(batch_)) {
        end_.peer_gone = true;
        end_.write_failed = true;
        end_.error = ec;
        co_return;
      }
      continue;
    }
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) co_return;
    // Nothing to send: the batch's buffer goes until the next one (and the rest, when the
    // reader waits too).
    std::string().swap(batch_);
    writer_waiting_ = true;
    release_if_idle();
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(async::as_result);
    writer_waiting_ = false;
  }
}

awaitable<void> H2Connection::flush_goaway() {
  // nghttp2 queued a GOAWAY with the reason; a peer that does not read gets no longer than this.
  std::string out;
  if (!gather(out) || out.empty()) co_return;
  co_await transport::write_within(*stream_, asio::buffer(out), kGoawayFlush);
}

awaitable<void> H2Connection::run(std::string already_read) {
  auto self = shared_from_this();
  // The writer's end is the session's end; the reader's end is the peer's (or a fatal error,
  // after which only the GOAWAY that says why may still be sent).
  co_await (reader(std::move(already_read)) || writer());
  if (end_.fatal && !end_.peer_gone) co_await flush_goaway();
  ended_ = true;
  deadline_.cancel();
  stream_->close();
}

}  // namespace kelvo::intercept
