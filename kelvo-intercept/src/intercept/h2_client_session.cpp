#include "intercept/h2_client_session.h"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <deque>

#include <spdlog/spdlog.h>

#include "kasync/run_on.h"

namespace intercept {
namespace {
using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadStep = 64 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;

Error bad_response(std::string why) {
  return Error("invalid upstream response").caused_by(Error(std::move(why))).with_kind(ErrorKind::bad_response);
}

// Fields that describe one HTTP/1 connection have no place on an HTTP/2 stream.
bool connection_specific(const std::string& lname) {
  return lname == "host" || lname == "connection" || lname == "keep-alive" || lname == "proxy-connection" ||
         lname == "transfer-encoding" || lname == "upgrade" || lname == "te";
}
}  // namespace

struct H2ClientSession::H2Stream {
  explicit H2Stream(asio::any_io_executor ex) : signal(std::move(ex), asio::steady_timer::time_point::max()) {}
  std::int32_t id = -1;
  bool has_body = false;
  // The response.
  bool head_done = false;
  bool in_trailers = false;
  unsigned status = 0;
  Headers headers;
  Headers trailers;
  std::size_t header_bytes = 0;
  std::deque<std::string> data;
  bool ended = false;    // END_STREAM seen
  bool closed = false;   // the stream is over on the wire
  bool dropped = false;  // the reader went away: arriving data is given back at once
  bool released = false;
  bool retry = false;  // refused before the origin processed it
  std::optional<Error> error;
  bool finished = false;  // the reader got its last frame
  // The request body on its way out.
  std::string out;
  std::size_t out_off = 0;
  bool out_end = false;
  bool out_deferred = false;
  std::optional<Headers> out_trailers;
  asio::steady_timer signal;  // cancelled at every event of the stream

  void notify() { signal.cancel(); }
};

// nghttp2's callbacks, with the session as user data; they run inside mem_recv and mem_send.
struct H2Callbacks {
  using S = H2ClientSession;
  static S& self(void* p) { return *static_cast<S*>(p); }
  static S::H2Stream* stream(nghttp2_session* ng, std::int32_t id) {
    return static_cast<S::H2Stream*>(nghttp2_session_get_stream_user_data(ng, id));
  }

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* p) {
    auto& s = self(p);
    if (hd->type == NGHTTP2_HEADERS) s.continuations_ = 0;
    if (hd->type == NGHTTP2_CONTINUATION && ++s.continuations_ > kMaxContinuations) return NGHTTP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int on_begin_headers(nghttp2_session* ng, const nghttp2_frame* frame, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* st = stream(ng, frame->hd.stream_id);
    if (!st) return 0;
    st->header_bytes = 0;
    if (st->head_done) {
      st->in_trailers = true;
    } else {
      st->headers = Headers();
      st->status = 0;
    }
    return 0;
  }

  static int on_header(nghttp2_session* ng, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* p) {
    auto& s = self(p);
    auto* st = stream(ng, frame->hd.stream_id);
    if (!st) return 0;
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > s.limits_.max_header_bytes) {
      st->error = bad_response("response header list over " + std::to_string(s.limits_.max_header_bytes / 1024) + " KiB");
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // this stream is reset, the session goes on
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (st->in_trailers) {
      if (!n.empty() && n.front() != ':') st->trailers.append_received(n, v);
      return 0;
    }
    if (n == ":status") {
      unsigned code = 0;
      for (char c : v) code = code * 10 + static_cast<unsigned>(c - '0');  // nghttp2 checked: three digits
      st->status = code;
    } else if (!n.empty() && n.front() != ':') {
      st->headers.append_received(n, v);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* ng, const nghttp2_frame* frame, void* p) {
    auto& s = self(p);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA: {
        auto* st = stream(ng, frame->hd.stream_id);
        if (!st) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && !st->head_done && !st->in_trailers) {
          if (st->status >= 100 && st->status < 200) {
            st->headers = Headers();  // an interim answer is not relayed
          } else {
            st->head_done = true;
          }
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->ended = true;
        st->notify();
        return 0;
      }
      case NGHTTP2_SETTINGS: {
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) return 0;
        auto peer = nghttp2_session_get_remote_settings(ng, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
        s.limit_.store(std::min<std::size_t>(peer, kMaxUpstreamStreams));
        return 0;
      }
      case NGHTTP2_GOAWAY:
        s.goaway_last_ = frame->goaway.last_stream_id;
        s.retire();
        return 0;
      default:
        return 0;
    }
  }

  static int on_data_chunk(nghttp2_session* ng, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void*) {
    auto* st = stream(ng, id);
    if (!st || st->dropped) {
      nghttp2_session_consume(ng, id, len);
      return 0;
    }
    st->data.emplace_back(reinterpret_cast<const char*>(data), len);
    st->notify();
    return 0;
  }

  static int on_stream_close(nghttp2_session* ng, std::int32_t id, std::uint32_t code, void* p) {
    auto& s = self(p);
    auto* st = stream(ng, id);
    if (!st) return 0;
    st->closed = true;
    if (!st->ended && !st->error) {
      if (!st->head_done && (code == NGHTTP2_REFUSED_STREAM || id > s.goaway_last_)) {
        st->retry = !st->has_body;
        st->error = Error("stream refused by upstream").with_kind(ErrorKind::bad_response);
      } else {
        st->error = Error("stream reset by upstream")
                        .caused_by(Error(nghttp2_http2_strerror(code)))
                        .with_kind(ErrorKind::bad_response);
      }
    }
    st->notify();
    s.stream_done(*st);
    return 0;
  }

  static ssize_t read_body(nghttp2_session* ng, std::int32_t id, std::uint8_t* buf, std::size_t len,
                           std::uint32_t* flags, nghttp2_data_source*, void*) {
    auto* st = stream(ng, id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t avail = st->out.size() - st->out_off;
    std::size_t n = std::min(len, avail);
    if (n > 0) {
      std::memcpy(buf, st->out.data() + st->out_off, n);
      st->out_off += n;
      if (st->out_off == st->out.size()) {
        st->out.clear();
        st->out_off = 0;
        st->notify();  // the pump may hand over the next chunk
      }
    }
    if (st->out.empty() && st->out_end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (st->out_trailers && !st->out_trailers->empty()) {
        std::vector<nghttp2_nv> nva;
        for (const auto& f : st->out_trailers->fields()) {
          nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
                         reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(), f.value.size(),
                         NGHTTP2_NV_FLAG_NONE});
        }
        if (nghttp2_submit_trailer(ng, id, nva.data(), nva.size()) == 0) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
      return static_cast<ssize_t>(n);
    }
    if (n > 0) return static_cast<ssize_t>(n);
    st->out_deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
};

// A response body read from its stream; each read hops onto the session's executor.
class H2ResponseBody final : public BodySource {
 public:
  H2ResponseBody(std::shared_ptr<H2ClientSession> s, std::shared_ptr<H2ClientSession::H2Stream> st)
      : s_(std::move(s)), st_(std::move(st)) {}
  ~H2ResponseBody() override {
    if (!finished_) s_->cancel_stream(st_);
  }
  awaitable<Frame> next() override {
    if (finished_) co_return Frame::make_end();
    auto op = kasync::run_on(s_->exec_, s_->next_frame(st_));
    Frame f = co_await std::move(op);
    if (f.is_last()) finished_ = true;
    co_return f;
  }

 private:
  std::shared_ptr<H2ClientSession> s_;
  std::shared_ptr<H2ClientSession::H2Stream> st_;
  bool finished_ = false;
};

H2ClientSession::H2ClientSession(std::shared_ptr<Stream> stream, Limits limits)
    : stream_(std::move(stream)), exec_(stream_->get_executor()), limits_(limits) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, H2Callbacks::on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, H2Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2Callbacks::on_stream_close);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);  // windows open as bodies are read
  nghttp2_option_set_max_outbound_ack(opt, kMaxQueuedAcks);
  nghttp2_option_set_peer_max_concurrent_streams(opt, kMaxUpstreamStreams);
  nghttp2_session_client_new2(&ng_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  limit_.store(kMaxUpstreamStreams);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kH2StreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.max_header_bytes)},
  };
  nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kH2SessionWindow);
}

H2ClientSession::~H2ClientSession() { nghttp2_session_del(ng_); }

std::shared_ptr<H2ClientSession> H2ClientSession::start(std::shared_ptr<Stream> stream, Limits limits) {
  auto s = std::make_shared<H2ClientSession>(std::move(stream), limits);
  asio::co_spawn(s->exec_, s->read_loop(s), asio::detached);
  asio::post(s->exec_, [s] { s->kick(); });  // the preface and our settings
  return s;
}

void H2ClientSession::close() {
  retire();
  asio::post(exec_, [self = shared_from_this()] {
    if (self->closing_) return;
    self->closing_ = true;
    nghttp2_session_terminate_session(self->ng_, NGHTTP2_NO_ERROR);
    self->fail_session(Error("upstream session closed"));
    self->kick();
  });
}

void H2ClientSession::kick() {
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(exec_, write_loop(shared_from_this()), asio::detached);
}

awaitable<void> H2ClientSession::write_loop(std::shared_ptr<H2ClientSession> self) {
  std::string batch;
  for (;;) {
    batch.clear();
    while (batch.size() < kWriteBatch && !stream_failed_write_) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(ng_, &data);
      if (n < 0) {
        fail_session(Error("upstream session failed").caused_by(Error(nghttp2_strerror(static_cast<int>(n)))));
        closing_ = true;
        break;
      }
      if (n == 0) break;
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (batch.empty()) break;
    auto ec = co_await stream_->write(asio::buffer(batch));
    if (ec) {
      stream_failed_write_ = true;
      fail_session(Error("error writing to upstream", std::error_code(ec)));
      break;
    }
  }
  writing_ = false;
  if (closing_ || stream_failed_write_ || (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_))) {
    dead_ = true;
    stream_->close();
  }
}

awaitable<void> H2ClientSession::read_loop(std::shared_ptr<H2ClientSession> self) {
  std::unique_ptr<char[]> buf(new char[kReadStep]);
  for (;;) {
    auto [ec, n] = co_await stream_->read_some(asio::buffer(buf.get(), kReadStep));
    if (n > 0 && !dead_) {
      auto rv = nghttp2_session_mem_recv(ng_, reinterpret_cast<const std::uint8_t*>(buf.get()), n);
      if (rv < 0) {
        // A protocol error or a flood: nghttp2 has queued the GOAWAY with its code; send it, then close.
        spdlog::debug("upstream h2 session ends: {}", nghttp2_strerror(static_cast<int>(rv)));
        fail_session(bad_response(std::string("http/2 error: ") + nghttp2_strerror(static_cast<int>(rv))));
        closing_ = true;
        kick();
        co_return;
      }
      kick();
    }
    if (ec || dead_) {
      fail_session(Error("upstream connection lost", ec ? std::error_code(ec) : std::make_error_code(std::errc::connection_reset)));
      dead_ = true;
      if (!writing_) stream_->close();
      co_return;
    }
  }
}

void H2ClientSession::fail_session(const Error& e) {
  retire();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    if (!st->ended && !st->error) {
      st->error = e;
      // Beyond the peer's GOAWAY: never processed, so it may go out again on another session.
      st->retry = !st->head_done && !st->has_body && id > goaway_last_;
    }
    st->closed = true;
    st->notify();
    stream_done(*st);
  }
}

void H2ClientSession::stream_done(H2Stream& st) {
  if (st.released) return;
  st.released = true;
  nghttp2_session_set_stream_user_data(ng_, st.id, nullptr);
  auto keep = streams_.find(st.id);
  std::shared_ptr<H2Stream> hold;
  if (keep != streams_.end()) {
    hold = keep->second;  // the erase must not free the stream under the caller
    streams_.erase(keep);
  }
  release();
  if (retired() && streams_.empty() && !closing_) {
    closing_ = true;
    nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR);
    kick();
  }
}

awaitable<bool> H2ClientSession::wait(H2Stream& st, Clock::time_point deadline) {
  st.signal.expires_at(deadline);
  auto [ec] = co_await st.signal.async_wait(kasync::as_result);
  if (!ec) co_return false;  // the deadline
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

awaitable<std::optional<Error>> H2ClientSession::submit(std::shared_ptr<H2Stream> st, Fields fields, bool has_body) {
  if (dead_ || closing_ || retired()) {  // told to go away after the slot was taken
    st->retry = true;
    release();
    co_return Error("upstream session closed").with_kind(ErrorKind::bad_response);
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [n, v] : fields)
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider provider{};
  provider.read_callback = H2Callbacks::read_body;
  st->has_body = has_body;
  auto id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr, st.get());
  if (id < 0) {
    release();
    st->retry = id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE;
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) retire();
    co_return Error("could not open an upstream stream").caused_by(Error(nghttp2_strerror(id)));
  }
  st->id = id;
  streams_[id] = st;
  kick();
  co_return std::nullopt;
}

awaitable<bool> H2ClientSession::push(std::shared_ptr<H2Stream> st, Frame frame) {
  if (st->closed) co_return false;
  if (frame.is_data()) {
    st->out.append(frame.data);
  } else {
    st->out_end = true;
    if (frame.is_trailers()) st->out_trailers = std::move(frame.trailers);
  }
  if (st->out_deferred) {
    st->out_deferred = false;
    nghttp2_session_resume_data(ng_, st->id);
  }
  kick();
  if (st->out_end) co_return false;
  // The next chunk is read only when this one has gone into frames the peer's window allowed.
  const auto deadline = Clock::now() + limits_.stall_timeout;
  while (!st->out.empty() && !st->closed) {
    bool woke = co_await wait(*st, deadline);
    if (!woke) co_return false;
  }
  co_return !st->closed;
}

awaitable<Result<Response>> H2ClientSession::await_head(std::shared_ptr<H2Stream> st) {
  const auto deadline = Clock::now() + limits_.stall_timeout;
  for (;;) {
    if (st->head_done) {
      Response resp;
      resp.status = st->status;
      resp.version = Version::http_2;
      resp.headers = std::move(st->headers);
      if (st->ended && st->data.empty() && st->trailers.empty()) {
        st->finished = true;
      } else {
        resp.body = Body::from_source(std::make_unique<H2ResponseBody>(shared_from_this(), st));
      }
      co_return resp;
    }
    if (st->error) co_return *st->error;
    bool woke = co_await wait(*st, deadline);
    if (!woke) {
      if (Clock::now() >= deadline)
        co_return Error("no response from upstream")
            .caused_by(Error("timed out waiting for the response head", std::make_error_code(std::errc::timed_out)));
      co_return Error("request cancelled", std::make_error_code(std::errc::operation_canceled));
    }
  }
}

awaitable<Frame> H2ClientSession::next_frame(std::shared_ptr<H2Stream> st) {
  const auto deadline = Clock::now() + limits_.stall_timeout;
  for (;;) {
    if (!st->data.empty()) {
      std::string chunk = std::move(st->data.front());
      st->data.pop_front();
      nghttp2_session_consume(ng_, st->id, chunk.size());  // the peer may send as much again
      kick();
      co_return Frame::make_data(std::move(chunk));
    }
    if (st->error) {
      st->finished = true;
      co_return Frame::make_error(*st->error);
    }
    if (st->ended) {
      if (!st->trailers.empty()) {
        Headers t = std::move(st->trailers);
        st->trailers = Headers();
        co_return Frame::make_trailers(std::move(t));
      }
      st->finished = true;
      co_return Frame::make_end();
    }
    bool woke = co_await wait(*st, deadline);
    if (!woke) {
      if (Clock::now() < deadline) co_return Frame::make_error(Error("request cancelled"));
      st->finished = true;
      cancel_stream(st);
      co_return Frame::make_error(Error("response body stalled for " + std::to_string(limits_.stall_timeout.count()) + " ms",
                                        std::make_error_code(std::errc::timed_out)));
    }
  }
}

void H2ClientSession::cancel_stream(std::shared_ptr<H2Stream> st) {
  asio::post(exec_, [self = shared_from_this(), st] {
    st->dropped = true;
    std::size_t held = 0;
    for (const auto& d : st->data) held += d.size();
    st->data.clear();
    if (st->id > 0 && held > 0) nghttp2_session_consume(self->ng_, st->id, held);
    if (st->closed || st->id <= 0 || self->dead_) return;
    nghttp2_submit_rst_stream(self->ng_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    self->kick();
  });
}

awaitable<UpstreamSession::Sent> H2ClientSession::send(Request& req) {
  auto self = shared_from_this();
  auto st = std::make_shared<H2Stream>(exec_);
  Fields fields;
  fields.emplace_back(":method", req.method);
  fields.emplace_back(":scheme", "https");
  auto host = req.headers.get("host");
  fields.emplace_back(":authority", host ? std::string(*host) : req.uri.host_header());
  fields.emplace_back(":path", req.uri.path_and_query);
  for (const auto& f : req.headers.fields()) {
    if (connection_specific(f.name)) continue;
    fields.emplace_back(f.name, f.value);
  }
  // A body known to be empty (a GET read through a recording tee) ends with the head, so the
  // request stays replayable if the origin refuses its stream.
  const bool has_body = !req.body.is_end() && req.body.exact_size() != std::optional<std::uint64_t>(0);
  auto submitting = kasync::run_on(exec_, submit(st, std::move(fields), has_body));
  std::optional<Error> refused = co_await std::move(submitting);
  if (refused) co_return Sent{std::move(*refused), st->retry};

  // Until the response is handed out, leaving resets the stream.
  struct ResetUnlessAnswered {
    H2ClientSession& s;
    std::shared_ptr<H2Stream> st;
    bool armed = true;
    ~ResetUnlessAnswered() {
      if (armed) s.cancel_stream(st);
    }
  } guard{*this, st};

  if (has_body) {
    Body body = std::move(req.body);
    for (;;) {
      Frame f = co_await body.next();
      if (f.is_error()) co_return Sent{Error("error reading request body").caused_by(std::move(f.error))};
      auto pushing = kasync::run_on(exec_, push(st, std::move(f)));
      bool more = co_await std::move(pushing);
      if (!more) break;
    }
  }
  auto waiting = kasync::run_on(exec_, await_head(st));
  Result<Response> head = co_await std::move(waiting);
  if (!head) co_return Sent{std::move(head), st->retry};
  guard.armed = false;
  co_return Sent{std::move(head)};
}

}  // namespace intercept
