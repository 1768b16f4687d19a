#include "intercept/h2/origin.h"

#include <nghttp2/nghttp2.h>

#include <new>

#include <spdlog/spdlog.h>

#include "intercept/h2/body.h"
#include "async/run_on.h"

namespace kelvo::intercept {
namespace {
using Clock = std::chrono::steady_clock;

Error bad_response(std::string why) {
  return Error("invalid upstream response").caused_by(Error(std::move(why))).with_kind(ErrorKind::bad_response);
}

// Fields that describe one HTTP/1 connection have no place on an HTTP/2 stream.
bool connection_specific(const std::string& lname) {
  return lname == "host" || lname == "connection" || lname == "keep-alive" || lname == "proxy-connection" ||
         lname == "transfer-encoding" || lname == "upgrade" || lname == "te";
}
}  // namespace

struct H2OriginSession::H2Stream {
  H2Stream(asio::any_io_executor ex, std::weak_ptr<H2Connection> conn)
      : out(std::move(conn), -1), signal(std::move(ex), asio::steady_timer::time_point::max()) {}
  std::int32_t id = -1;
  bool has_body = false;
  // The response.
  bool head_done = false;
  bool in_trailers = false;
  unsigned status = 0;
  Headers headers;
  Headers trailers;
  std::size_t header_bytes = 0;
  std::shared_ptr<H2Inbound> in;  // the response body, from the stream's opening
  bool ended = false;    // END_STREAM seen
  bool closed = false;   // the stream is over on the wire
  bool released = false;
  bool retry = false;  // refused before the origin processed it
  bool upload_stalled = false;  // the origin's window took nothing of the request body for the limit
  bool peer_reset = false;      // the origin sent RST_STREAM (else a reset is our session's own)
  std::optional<Error> error;
  // The request body on its way out.
  H2Outbound out;
  asio::steady_timer signal;  // cancelled at every event of the stream

  void notify() { signal.cancel(); }
  void fail(Error e) {
    if (!error) error = e;
    if (in) in->fail(std::move(e));
  }
};

// nghttp2's callbacks, with the session as user data; they run inside mem_recv and mem_send.
struct H2Callbacks {
  using S = H2OriginSession;
  static S& self(void* p) { return *static_cast<S*>(p); }
  static S::H2Stream* stream(nghttp2_session* ng, std::int32_t id) {
    return static_cast<S::H2Stream*>(nghttp2_session_get_stream_user_data(ng, id));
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
        if (frame->hd.type == NGHTTP2_HEADERS) {
          if (st->in_trailers) {
            st->in->push_trailers(std::move(st->trailers));
            st->trailers = Headers();
          } else if (st->status >= 100 && st->status < 200) {
            st->headers = Headers();  // an interim answer is not relayed
          } else {
            st->head_done = true;
          }
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          st->ended = true;
          st->in->finish();
        }
        st->notify();
        return 0;
      }
      case NGHTTP2_SETTINGS: {
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) return 0;
        auto peer = nghttp2_session_get_remote_settings(ng, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
        s.limit_.store(std::min<std::size_t>(peer, kH2OriginLimits.max_concurrent_streams));
        return 0;
      }
      case NGHTTP2_RST_STREAM:
        if (auto* st = stream(ng, frame->hd.stream_id)) st->peer_reset = true;
        return 0;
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
    if (!st) {
      nghttp2_session_consume(ng, id, len);
      return 0;
    }
    st->in->push_data(data, len);
    return 0;
  }

  // A frame our session refuses (it then resets the stream itself): what was wrong is kept, so
  // that the failure names it rather than blaming a reset on the origin.
  static int on_invalid_frame(nghttp2_session* ng, const nghttp2_frame* frame, int lib_error, void*) {
    auto* st = stream(ng, frame->hd.stream_id);
    if (!st || st->error) return 0;
    // nghttp2 does not say which field it refused.
    st->error = lib_error == NGHTTP2_ERR_HTTP_HEADER
                    ? bad_response("invalid response header field from upstream")
                    : bad_response(std::string("invalid HTTP/2 response from upstream: ") + nghttp2_strerror(lib_error));
    return 0;
  }

  static int on_stream_close(nghttp2_session* ng, std::int32_t id, std::uint32_t code, void* p) {
    auto& s = self(p);
    auto* st = stream(ng, id);
    if (!st) return 0;
    st->closed = true;
    st->out.abandon();
    if (!st->ended) {
      if (st->error) {
        st->fail(*st->error);
      } else if (!st->head_done && (code == NGHTTP2_REFUSED_STREAM || id > s.goaway_last_)) {
        st->retry = !st->has_body;
        st->fail(Error("stream refused by upstream").with_kind(ErrorKind::bad_response));
      } else {
        st->fail(Error(st->peer_reset || code == NGHTTP2_NO_ERROR ? "stream reset by upstream" : "stream reset by the proxy")
                     .caused_by(Error(nghttp2_http2_strerror(code)))
                     .with_kind(ErrorKind::bad_response));
      }
    }
    st->notify();
    s.stream_done(*st);
    return 0;
  }
};

// A response body read from its stream's inbound end, on the session's executor (a read from
// another thread hops there), where the end is released too.
class H2ResponseBody final : public BodySource {
 public:
  H2ResponseBody(std::shared_ptr<H2OriginSession> s, std::shared_ptr<H2OriginSession::H2Stream> st, Body body)
      : s_(std::move(s)), st_(std::move(st)), body_(std::make_shared<Body>(std::move(body))) {}
  ~H2ResponseBody() override {
    asio::post(s_->exec_, [body = std::move(body_)]() mutable { body.reset(); });
    if (!finished_) s_->cancel_stream(st_);
  }
  awaitable<Frame> next() override {
    if (finished_) co_return Frame::make_end();
    auto op = async::run_on(s_->exec_, read(body_));
    Frame f = co_await std::move(op);
    if (f.is_error()) s_->cancel_stream(st_);  // a stalled body closes the stream, as on HTTP/1
    if (f.is_last()) finished_ = true;
    co_return f;
  }

 private:
  static awaitable<Frame> read(std::shared_ptr<Body> body) { co_return co_await body->next(); }

  std::shared_ptr<H2OriginSession> s_;
  std::shared_ptr<H2OriginSession::H2Stream> st_;
  std::shared_ptr<Body> body_;  // read and released on the session's executor only
  bool finished_ = false;
};

H2OriginSession::H2OriginSession(std::shared_ptr<Stream> stream, Limits limits)
    : stream_(std::move(stream)), exec_(stream_->get_executor()), limits_(limits) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, H2Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2Callbacks::on_stream_close);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, H2Callbacks::on_invalid_frame);
  auto opt = h2_session_options(kH2OriginLimits);
  nghttp2_option_set_peer_max_concurrent_streams(opt.get(), kH2OriginLimits.max_concurrent_streams);
  conn_ = H2Connection::make(stream_, H2Connection::Role::client, cbs, this, opt.get());
  nghttp2_session_callbacks_del(cbs);
  if (!conn_) throw std::bad_alloc();  // nghttp2 fails only for want of memory
  ng_ = conn_->session();
  conn_->set_write_stall(limits_.stall_timeout);
  limit_.store(kH2OriginLimits.max_concurrent_streams);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kH2OriginLimits.stream_window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.max_header_bytes)},
  };
  nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kH2OriginLimits.connection_window);
}

H2OriginSession::~H2OriginSession() = default;

std::shared_ptr<H2OriginSession> H2OriginSession::start(std::shared_ptr<Stream> stream, Limits limits) {
  auto s = std::make_shared<H2OriginSession>(std::move(stream), limits);
  asio::co_spawn(s->exec_, s->run(s), asio::detached);
  return s;
}

awaitable<void> H2OriginSession::run(std::shared_ptr<H2OriginSession> self) {
  co_await conn_->run();
  const auto& end = conn_->end();
  if (end.fatal) {
    // A protocol error or a flood: the GOAWAY with nghttp2's code went out first.
    spdlog::debug("upstream h2 session ends: {}", *end.fatal);
    fail_session(bad_response("http/2 error: " + *end.fatal));
  } else if (end.write_failed) {
    fail_session(Error("error writing to upstream", end.error));
  } else {
    fail_session(Error("upstream connection lost", end.error ? end.error : std::make_error_code(std::errc::connection_reset)));
  }
  dead_ = true;
}

void H2OriginSession::close() {
  retire();
  asio::post(exec_, [self = shared_from_this()] {
    if (self->closing_) return;
    self->closing_ = true;
    nghttp2_session_terminate_session(self->ng_, NGHTTP2_NO_ERROR);
    self->fail_session(Error("upstream session closed"));
    self->conn_->wake();
  });
}

void H2OriginSession::fail_session(const Error& e) {
  retire();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    if (!st->ended && !st->error) {
      // Beyond the peer's GOAWAY: never processed, so it may go out again on another session.
      st->retry = !st->head_done && !st->has_body && id > goaway_last_;
    }
    if (!st->ended) st->fail(e);
    st->closed = true;
    st->out.abandon();
    st->notify();
    stream_done(*st);
  }
}

void H2OriginSession::stream_done(H2Stream& st) {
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
    conn_->wake();
  }
}

awaitable<bool> H2OriginSession::wait(H2Stream& st, Clock::time_point deadline) {
  st.signal.expires_at(deadline);
  auto [ec] = co_await st.signal.async_wait(async::as_result);
  if (!ec) co_return false;  // the deadline
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

awaitable<std::optional<Error>> H2OriginSession::submit(std::shared_ptr<H2Stream> st, Fields fields, bool has_body) {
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
  auto provider = st->out.provider();
  st->has_body = has_body;
  auto id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr, st.get());
  if (id < 0) {
    release();
    st->retry = id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE;
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) retire();
    co_return Error("could not open an upstream stream").caused_by(Error(nghttp2_strerror(id)));
  }
  st->id = id;
  st->out.set_stream_id(id);
  st->out.on_room = [raw = st.get()] { raw->notify(); };
  st->in = std::make_shared<H2Inbound>(conn_, id, std::nullopt);
  st->in->set_stall(limits_.stall_timeout, "response body");
  streams_[id] = st;
  conn_->wake();
  co_return std::nullopt;
}

awaitable<bool> H2OriginSession::push(std::shared_ptr<H2Stream> st, Frame frame) {
  if (st->closed || st->out.over()) co_return false;
  st->out.put(std::move(frame));
  // The next frame is read only when this one has mostly gone into frames the peer's window allowed.
  const auto deadline = Clock::now() + limits_.stall_timeout;
  while (st->out.full() && !st->out.over()) {
    bool woke = co_await wait(*st, deadline);
    if (!woke) {
      st->upload_stalled = Clock::now() >= deadline;
      co_return false;
    }
  }
  co_return !st->out.over();
}

awaitable<Result<Response>> H2OriginSession::await_head(std::shared_ptr<H2Stream> st) {
  const auto deadline = Clock::now() + limits_.stall_timeout;
  for (;;) {
    if (st->head_done) {
      Response resp;
      resp.status = st->status;
      resp.version = Version::http_2;
      resp.headers = std::move(st->headers);
      if (!st->in->empty_and_done())
        resp.body = Body::from_source(std::make_unique<H2ResponseBody>(shared_from_this(), st, st->in->body()));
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

void H2OriginSession::cancel_stream(std::shared_ptr<H2Stream> st) {
  asio::post(exec_, [self = shared_from_this(), st] {
    if (st->in) st->in->drop();
    if (st->closed || st->id <= 0 || self->dead_) return;
    self->conn_->reset(st->id, NGHTTP2_CANCEL);
  });
}

awaitable<UpstreamSession::Sent> H2OriginSession::send(Request& req) {
  auto self = shared_from_this();
  auto st = std::make_shared<H2Stream>(exec_, conn_);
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
  // A body of known size says so, as it would over HTTP/1.1: some origins refuse or buffer a
  // body of unknown length.
  if (const auto size = req.body.exact_size(); has_body && size && !req.headers.contains("content-length"))
    fields.emplace_back("content-length", std::to_string(*size));
  auto submitting = async::run_on(exec_, submit(st, std::move(fields), has_body));
  std::optional<Error> refused = co_await std::move(submitting);
  if (refused) co_return Sent{std::move(*refused), st->retry};

  // Until the response is handed out, leaving resets the stream.
  struct ResetUnlessAnswered {
    H2OriginSession& s;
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
      auto pushing = async::run_on(exec_, push(st, std::move(f)));
      bool more = co_await std::move(pushing);
      if (!more) break;
    }
    if (st->upload_stalled)
      co_return Sent{Error("error writing request body to upstream").caused_by(stalled("request body upload", limits_.stall_timeout))};
  }
  auto waiting = async::run_on(exec_, await_head(st));
  Result<Response> head = co_await std::move(waiting);
  if (!head) co_return Sent{std::move(head), st->retry};
  guard.armed = false;
  co_return Sent{std::move(head)};
}

}  // namespace kelvo::intercept
