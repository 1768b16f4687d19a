#include "intercept/h2/server.h"

#include <charconv>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "intercept/h2/body.h"
#include "intercept/h2/fields.h"
#include "intercept/h2/connection.h"
#include "intercept/message/final_status.h"
#include "async/notifier.h"

namespace kelvo::intercept {
using namespace async::asio::experimental::awaitable_operators;

namespace {
constexpr std::size_t kFieldOverhead = 32;  // per field, as the header list size counts it

struct ServerStream {
  ServerStream(std::weak_ptr<H2Connection> io, std::int32_t id) : id(id), outbound(io, id) {}
  std::int32_t id;
  RequestPseudo pseudo;
  Headers headers;
  std::size_t header_bytes = 0;
  bool too_large = false;
  bool in_trailers = false;    // the HEADERS being read are the request's trailers
  Headers trailers;
  std::shared_ptr<H2Inbound> inbound;  // null when the request has no body
  H2Outbound outbound;
  bool responded = false;   // the whole response was handed to nghttp2
  bool closed = false;      // nghttp2 closed the stream
  std::shared_ptr<asio::steady_timer> gone;  // cancelled when the stream closes
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Stream> stream, H2ServerOptions opt, H2Responder respond)
      : stream_(std::move(stream)), opt_(std::move(opt)), respond_(std::move(respond)) {}

  bool start() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::on_stream_close);
    auto opt = h2_session_options(kH2ServerLimits);
    io_ = H2Connection::make(stream_, H2Connection::Role::server, cbs, this, opt.get());
    nghttp2_session_callbacks_del(cbs);
    if (!io_) return false;
    nghttp2_session* s = io_->session();
    io_->set_write_stall(opt_.stall_timeout);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2ServerLimits.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kH2ServerLimits.stream_window)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(opt_.max_header_list)},
    };
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0, kH2ServerLimits.connection_window);
    io_->on_deadline = [this] {
      if (streams_.empty()) nghttp2_session_terminate_session(io_->session(), NGHTTP2_NO_ERROR);
    };
    arm_idle();
    return true;
  }

  // Starts the session and serves it to its end. The connection's one frame while it is idle.
  static awaitable<void> run(std::shared_ptr<Connection> self, std::string already_read) {
    if (!self->start()) co_return;
    // A callback rather than a wait beside the session, which would keep frames of its own
    // alive for the whole life of an idle connection.
    auto on_shutdown = self->opt_.shutdown.on_cancel(
        [weak = std::weak_ptr<Connection>(self), ex = self->stream_->get_executor()] {
          asio::post(ex, [weak] {
            if (auto c = weak.lock()) c->go_away();
          });
        });
    co_await self->io_->run(std::move(already_read));
    on_shutdown = {};
    // The session is over: whatever still runs for a stream is the work of a client gone.
    auto open = self->streams_;
    for (auto& [id, st] : open) self->close_stream(*st);
    while (self->working_ > 0) co_await self->all_done_.notified();
  }

 private:
  nghttp2_session* session() const { return io_->session(); }

  void arm_idle() {
    io_->set_deadline(streams_.empty() ? std::chrono::steady_clock::now() + opt_.idle_timeout
                                       : asio::steady_timer::time_point::max());
  }

  // On shutdown: no new streams; those in flight finish, then the session ends.
  void go_away() {
    if (io_->ended()) return;
    nghttp2_submit_goaway(session(), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session()),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    io_->wake();
  }

  ServerStream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void close_stream(ServerStream& st) {
    if (st.closed) return;
    st.closed = true;
    st.outbound.abandon();
    if (st.inbound) st.inbound->fail(Error("the client reset the stream").with_kind(ErrorKind::client_gone));
    if (st.gone) st.gone->cancel();
  }

  // A request head is whole: its exchange starts.
  void begin_exchange(std::shared_ptr<ServerStream> st, bool ends_stream) {
    if (!ends_stream && !st->too_large) {
      std::optional<std::uint64_t> length;
      if (auto cl = st->headers.get("content-length")) {
        std::uint64_t n = 0;
        auto r = std::from_chars(cl->data(), cl->data() + cl->size(), n);
        if (r.ec == std::errc() && r.ptr == cl->data() + cl->size()) length = n;
      }
      st->inbound = std::make_shared<H2Inbound>(io_, st->id, length);
      st->inbound->set_stall(opt_.stall_timeout, "request body");
      if (auto expect = st->headers.get("expect"); expect && iequals(*expect, "100-continue"))
        st->inbound->wants_continue();
    }
    ++working_;
    asio::co_spawn(stream_->get_executor(), serve_stream(shared_from_this(), std::move(st)), [self = shared_from_this()](std::exception_ptr) {
      if (--self->working_ == 0) self->all_done_.notify_one();
    });
  }

  static awaitable<void> client_gone(std::shared_ptr<ServerStream> st) {
    if (st->closed) co_return;
    auto ex = co_await asio::this_coro::executor;
    st->gone = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    auto timer = st->gone;
    co_await timer->async_wait(async::as_result);
  }

  // The client's side of one stream's request: the stream closing is the client gone.
  class StreamSide final : public ClientSide {
   public:
    StreamSide(Connection& c, std::shared_ptr<ServerStream> st, std::string method)
        : c_(c), st_(std::move(st)), method_(std::move(method)) {}

    bool watch_gone() override { return false; }
    awaitable<void> gone() override { return client_gone(st_); }
    awaitable<void> answer(Exchanged done) override {
      Response& resp = done.response;
      resp.status = final_status(resp.status);
      if (response_has_no_body(method_, resp.status)) resp.body = Body();
      return c_.respond(st_, std::move(resp));
    }
    // A stream left without its whole answer is reset, never left open.
    void fail() override {
      if (st_->closed || st_->responded || reset_) return;
      reset_ = true;
      nghttp2_submit_rst_stream(c_.session(), NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_INTERNAL_ERROR);
      c_.io_->wake();
    }

   private:
    Connection& c_;
    std::shared_ptr<ServerStream> st_;
    std::string method_;
    bool reset_ = false;
  };

  // Sends `resp` on the stream, its body under the client's flow control.
  awaitable<void> respond(std::shared_ptr<ServerStream> st, Response resp) {
    if (st->closed) co_return;
    auto nv = response_fields(resp);
    if (resp.body.is_end()) {
      nghttp2_submit_response(session(), st->id, nv.data(), nv.size(), nullptr);
      st->responded = true;
      io_->wake();
      co_return;
    }
    auto provider = st->outbound.provider();
    nghttp2_submit_response(session(), st->id, nv.data(), nv.size(), &provider);
    io_->wake();
    co_await st->outbound.pump(std::move(resp.body), opt_.stall_timeout);
    st->responded = true;
  }

  static awaitable<void> serve_stream(std::shared_ptr<Connection> self, std::shared_ptr<ServerStream> st) {
    if (st->too_large) {
      StreamSide side(*self, st, "");
      co_await answer_now(side, plain_response(431, "request header fields too large\n"));
      co_return;
    }
    Request req = request_from_fields(std::move(st->pseudo), std::move(st->headers));
    if (st->inbound) req.body = st->inbound->body();
    StreamSide side(*self, st, req.method);
    co_await self->respond_(std::move(req), side);
    side.fail();  // a responder that gave no answer leaves no stream open (nothing if it did)
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c->streams_.emplace(frame->hd.stream_id, std::make_shared<ServerStream>(c->io_, frame->hd.stream_id));
      c->arm_idle();
    } else if (auto* st = c->find(frame->hd.stream_id)) {
      st->in_trailers = true;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto* st = c->find(frame->hd.stream_id);
    if (!st || frame->hd.type != NGHTTP2_HEADERS) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    st->header_bytes += namelen + valuelen + kFieldOverhead;
    if (st->header_bytes > c->opt_.max_header_list) {
      // A head over the limit is kept no further and answered 431 (trailers that large reset
      // the stream). nghttp2 checks every field it passes on, so a list many times the limit
      // (one-byte references to a large table entry) is not read to its end: past as much
      // again, failing here resets the stream and nghttp2 only decodes the rest of the block.
      if (st->in_trailers || st->header_bytes > 2 * c->opt_.max_header_list) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      st->too_large = true;
      st->headers.clear();
      return 0;
    }
    if (st->too_large) return 0;
    if (st->in_trailers) {
      if (!n.empty() && n.front() != ':') st->trailers.append_received(n, v);
    } else {
      // What the HTTP/1.1 side refuses in a target is refused here too: a fragment, which is
      // never sent, and user information in the authority.
      if ((n == ":path" && v.find('#') != std::string_view::npos) || (n == ":authority" && has_userinfo(v))) {
        nghttp2_submit_rst_stream(c->session(), NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_PROTOCOL_ERROR);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      take_request_field(n, v, st->pseudo, st->headers);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      ++c->resets_;
      if (c->resets_ > c->completed_ + kH2ServerResetsAhead) {
        spdlog::debug("HTTP/2 client resets streams faster than it completes them; sending it away");
        nghttp2_session_terminate_session(c->session(), NGHTTP2_ENHANCE_YOUR_CALM);
      }
      return 0;
    }
    auto it = c->streams_.find(frame->hd.stream_id);
    if (it == c->streams_.end()) return 0;
    auto st = it->second;
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS) {
      if (st->in_trailers) {
        if (st->inbound) st->inbound->push_trailers(std::move(st->trailers));
        if (ends && st->inbound) st->inbound->finish();
        return 0;
      }
      c->begin_exchange(st, ends);
      return 0;
    }
    if (frame->hd.type == NGHTTP2_DATA && ends && st->inbound) st->inbound->finish();
    return 0;
  }

  static int on_data_chunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void* user) {
    auto* c = static_cast<Connection*>(user);
    auto* st = c->find(id);
    if (st && st->inbound) {
      st->inbound->push_data(data, len);
    } else {
      nghttp2_session_consume(s, id, len);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    auto st = it->second;
    c->streams_.erase(it);
    if (error_code == NGHTTP2_NO_ERROR && st->responded) ++c->completed_;
    if (st->inbound && error_code == NGHTTP2_NO_ERROR) st->inbound->finish();
    c->close_stream(*st);
    c->arm_idle();
    return 0;
  }

  std::shared_ptr<Stream> stream_;
  H2ServerOptions opt_;
  H2Responder respond_;
  std::shared_ptr<H2Connection> io_;
  std::unordered_map<std::int32_t, std::shared_ptr<ServerStream>> streams_;
  std::uint64_t resets_ = 0;
  std::uint64_t completed_ = 0;
  std::size_t working_ = 0;  // stream coroutines still running
  async::Notifier all_done_;
};
}  // namespace

awaitable<void> serve_h2(std::shared_ptr<Stream> stream, std::string already_read, H2ServerOptions opt,
                         H2Responder respond) {
  // Not a coroutine itself, so that no frame of its own waits on the session's.
  return Connection::run(std::make_shared<Connection>(std::move(stream), std::move(opt), std::move(respond)),
                         std::move(already_read));
}

}  // namespace kelvo::intercept
