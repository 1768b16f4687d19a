#include "intercept/h2/body.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "intercept/h2/fields.h"

namespace kelvo::intercept {

namespace {
// The feeder puts the next frame of a body once less than this is waiting for the window.
constexpr std::size_t kOutboundAhead = 64 * 1024;
// A DATA frame's payload: with its 9-byte header, one full TLS record.
constexpr std::size_t kFramePayload = 16 * 1024 - 9;
// Received DATA is appended to the last chunk until it holds this much: a body costs its bytes
// (strings grow by doubling, so at most about twice), not a string per frame however small.
constexpr std::size_t kInboundChunk = 64 * 1024;
}  // namespace

class H2Inbound::Source final : public BodySource {
 public:
  explicit Source(std::shared_ptr<H2Inbound> in) : in_(std::move(in)), remaining_(in_->length_) {}
  ~Source() override {
    // Dropped unfinished: what arrives from now on is consumed at once so the connection's
    // window stays open for the other streams.
    if (!finished_) in_->drop();
  }

  awaitable<Frame> next() override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = in_->stall_ == std::chrono::milliseconds::max() ? Clock::time_point::max()
                                                                           : Clock::now() + in_->stall_;
    if (in_->wants_continue_) {
      in_->wants_continue_ = false;
      if (in_->chunks_.empty() && !in_->done_) in_->send_continue();  // else it is not waiting
    }
    for (;;) {
      if (!in_->chunks_.empty()) {
        std::string data = std::move(in_->chunks_.front());
        in_->chunks_.pop_front();
        if (auto io = in_->io_.lock()) io->consume(in_->id_, data.size());
        if (remaining_) *remaining_ -= std::min<std::uint64_t>(*remaining_, data.size());
        co_return Frame::make_data(std::move(data));
      }
      if (in_->error_) {
        finished_ = true;
        co_return Frame::make_error(*in_->error_);
      }
      if (in_->done_) {
        if (in_->trailers_) {
          Headers t = std::move(*in_->trailers_);
          in_->trailers_.reset();
          co_return Frame::make_trailers(std::move(t));
        }
        finished_ = true;
        co_return Frame::make_end();
      }
      auto ex = co_await asio::this_coro::executor;
      auto waiter = std::make_shared<asio::steady_timer>(ex, deadline);
      in_->waiter_ = waiter;
      auto [ec] = co_await waiter->async_wait(async::as_result);
      in_->waiter_.reset();
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
      if (!ec) {
        // Nothing came in time: the reader is told, and what comes later is not kept.
        finished_ = true;
        in_->drop();
        co_return Frame::make_error(stalled(in_->stall_what_, in_->stall_));
      }
    }
  }

  std::optional<std::uint64_t> exact_size() const override {
    // Trailers need a framing that carries them (chunked on HTTP/1), not a length.
    if (in_->trailers_) return std::nullopt;
    if (in_->done_ && !in_->error_) {
      std::uint64_t n = 0;
      for (auto& c : in_->chunks_) n += c.size();
      return n;
    }
    return remaining_;
  }

 private:
  std::shared_ptr<H2Inbound> in_;
  std::optional<std::uint64_t> remaining_;  // of the announced length
  bool finished_ = false;
};

H2Inbound::~H2Inbound() { drop(); }

void H2Inbound::wake_reader() {
  if (waiter_) waiter_->cancel();
}

void H2Inbound::drop() {
  dropped_ = true;
  std::size_t queued = 0;
  for (auto& c : chunks_) queued += c.size();
  chunks_.clear();
  if (auto io = io_.lock()) io->consume(id_, queued);
}

void H2Inbound::send_continue() {
  auto io = io_.lock();
  if (!io) return;
  NvList nv;
  nv.add(":status", "100");
  nghttp2_submit_headers(io->session(), NGHTTP2_FLAG_NONE, id_, nullptr, nv.data(), nv.size(), nullptr);
  io->wake();
}

void H2Inbound::push_data(const std::uint8_t* data, std::size_t n) {
  if (dropped_) {
    if (auto io = io_.lock()) io->consume(id_, n);
    return;
  }
  const char* p = reinterpret_cast<const char*>(data);
  while (n > 0) {
    if (chunks_.empty() || chunks_.back().size() >= kInboundChunk) chunks_.emplace_back();
    std::string& chunk = chunks_.back();
    const std::size_t take = std::min(n, kInboundChunk - chunk.size());
    // Grow in powers of two up to the chunk size exactly: a string's own doubling goes past
    // it, and the chunks would hold nearly twice the bytes the window lets in.
    if (chunk.size() + take > chunk.capacity())
      chunk.reserve(std::min(kInboundChunk, std::bit_ceil(std::max<std::size_t>(chunk.size() + take, 64))));
    chunk.append(p, take);
    p += take;
    n -= take;
  }
  wake_reader();
}

void H2Inbound::push_trailers(Headers t) {
  if (!dropped_) trailers_ = std::move(t);
}

void H2Inbound::finish() {
  done_ = true;
  wake_reader();
}

void H2Inbound::fail(Error e) {
  if (done_ && chunks_.empty() && !trailers_) return;  // already read to its end
  if (!error_) error_ = std::move(e);
  done_ = true;
  wake_reader();
}

Body H2Inbound::body() {
  auto src = std::make_unique<Source>(shared_from_this());
  return Body::from_source(std::move(src));
}

nghttp2_data_provider H2Outbound::provider() {
  nghttp2_data_provider p;
  p.source.ptr = this;
  p.read_callback = &H2Outbound::read_cb;
  return p;
}

ssize_t H2Outbound::read_cb(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                            nghttp2_data_source* src, void*) {
  return static_cast<H2Outbound*>(src->ptr)->read(length, flags);
}

int H2Outbound::send_cb(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                        nghttp2_data_source* src, void*) {
  return static_cast<H2Outbound*>(src->ptr)->send(framehd, length, frame->data.padlen);
}

void H2Outbound::set_callbacks(nghttp2_session_callbacks* cbs) {
  nghttp2_session_callbacks_set_send_data_callback(cbs, &H2Outbound::send_cb);
  nghttp2_session_callbacks_set_data_source_read_length_callback(
      cbs, [](nghttp2_session*, std::uint8_t, std::int32_t, std::int32_t, std::int32_t, std::uint32_t, void*) -> ssize_t {
        return kFramePayload;  // nghttp2 lowers it to what the windows and the peer allow
      });
}

bool H2Outbound::full() const { return queued_ >= kOutboundAhead; }

ssize_t H2Outbound::read(std::size_t length, std::uint32_t* flags) {
  if (failed_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (queued_ > sized_) {
    // A frame takes as much as is queued, across chunk boundaries, up to `length`; its bytes
    // are copied when it is sent.
    const std::size_t n = std::min(queued_ - sized_, length);
    sized_ += n;
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(n);
  }
  if (sized_ > 0) {
    deferred_ = true;  // what is queued is all in a frame not yet sent
    return NGHTTP2_ERR_DEFERRED;
  }
  if (eof_) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (trailers_) {
      auto io = io_.lock();
      if (io) {
        auto nv = trailer_fields(*trailers_);
        if (nghttp2_submit_trailer(io->session(), id_, nv.data(), nv.size()) == 0) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
      trailers_.reset();
    }
    return 0;
  }
  deferred_ = true;
  return NGHTTP2_ERR_DEFERRED;
}

void H2Outbound::take(std::string& out, std::size_t n) {
  n = std::min(n, queued_);
  std::size_t left = n;
  while (left > 0 && !chunks_.empty()) {
    const std::string& front = chunks_.front();
    const std::size_t piece = std::min(front.size() - off_, left);
    out.append(front, off_, piece);
    left -= piece;
    off_ += piece;
    if (off_ == front.size()) {
      chunks_.pop_front();
      off_ = 0;
    }
  }
  queued_ -= n;
  sized_ -= std::min(sized_, n);
  if (on_room) on_room();
}

int H2Outbound::send(const std::uint8_t* framehd, std::size_t length, std::size_t padlen) {
  auto io = io_.lock();
  std::string* out = io ? io->gathering() : nullptr;
  if (!out) return NGHTTP2_ERR_CALLBACK_FAILURE;  // never outside the writer's gather
  out->append(reinterpret_cast<const char*>(framehd), 9);
  if (padlen > 0) out->push_back(static_cast<char>(padlen - 1));
  take(*out, length);
  if (padlen > 1) out->append(padlen - 1, '\0');
  // A full batch goes out before the next frame is laid out.
  return io->batch_full() ? NGHTTP2_ERR_PAUSE : 0;
}

void H2Outbound::resume() {
  auto io = io_.lock();
  if (!io) return;
  if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(io->session(), id_);
  }
  io->wake();
}

void H2Outbound::put(Frame f) {
  if (over()) return;
  if (f.is_data()) {
    if (f.data.empty()) return;
    queued_ += f.data.size();
    chunks_.push_back(std::move(f.data));
  } else if (f.is_trailers()) {
    trailers_ = std::move(f.trailers);
    return;  // the end follows
  } else if (f.is_error()) {
    failed_ = true;
  } else {
    eof_ = true;
  }
  resume();
}

void H2Outbound::abandon() {
  failed_ = true;
  if (on_room) on_room();
}

awaitable<void> H2Outbound::pump(Body body, std::chrono::milliseconds stall) {
  auto room = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  on_room = [weak = std::weak_ptr(room)] {
    if (auto t = weak.lock()) t->cancel();
  };
  // Waits for nghttp2 to take some of what is queued; false when it took nothing for `stall`.
  auto taken = [&]() -> awaitable<bool> {
    const std::size_t before = queued_;
    room->expires_at(stall == std::chrono::milliseconds::max() ? asio::steady_timer::time_point::max()
                                                                : asio::steady_timer::clock_type::now() + stall);
    auto [ec] = co_await room->async_wait(async::as_result);
    co_return ec || failed_ || queued_ < before;
  };
  bool stalled = false;  // one wait took the whole limit: the limit is not waited out again
  while (!over()) {
    if (full()) {
      if (!co_await taken()) {
        stalled = true;
        break;
      }
      continue;
    }
    Frame f = co_await body.next();
    put(std::move(f));
  }
  // The rest waits for the peer's window, under the same limit.
  while (!stalled && !failed_ && queued_ > 0) {
    if (!co_await taken()) stalled = true;
  }
  if (!failed_ && queued_ > 0) {
    // The peer's window took nothing for the whole limit: the stream is given up.
    abandon();
    if (auto io = io_.lock()) io->reset(id_, NGHTTP2_CANCEL);
  }
}

}  // namespace kelvo::intercept
