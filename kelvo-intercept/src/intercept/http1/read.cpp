#include "intercept/http1/read.h"

#include <boost/beast/http/error.hpp>

#include "intercept/http1/framing.h"
#include "intercept/http1/head.h"
#include "intercept/http1/parser.h"

namespace kelvo::intercept {
namespace http = boost::beast::http;
using namespace async::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kHeadReadStep = 4096;

namespace {
enum class ReadOutcome { ok, eof, timeout, cancelled, error };

// A timer that cancels a socket's one operation: an expiry whose handler was already queued when
// the operation ended must cancel nothing that comes after it.
struct TimerRace {
  bool done = false;  // the operation ended
  bool expired = false;
};

// Arms `timer` to cancel `stream`'s operation; the race's state outlives the caller's frame.
std::shared_ptr<TimerRace> cancel_on_expiry(asio::steady_timer& timer, std::shared_ptr<Stream> stream) {
  auto race = std::make_shared<TimerRace>();
  timer.async_wait([stream = std::move(stream), race](error_code ec) {
    if (ec || race->done) return;
    race->expired = true;
    stream->cancel();
  });
  return race;
}

// Idle: waits for the peer to send something, holding no buffer and no extra coroutine, since
// thousands of connections may sit here. The timer and the shutdown cancel the wait.
awaitable<ReadOutcome> wait_readable(Conn& c, asio::steady_timer& timer, const async::ShutdownToken& shutdown) {
  c.buffer.shrink_to_fit();
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Stream> stream = c.stream;
  auto race = cancel_on_expiry(timer, stream);
  auto reg = shutdown.on_cancel([stream, ex] { asio::post(ex, [stream] { stream->cancel(); }); });
  error_code ec;
  if (auto left = std::exchange(c.ready, nullptr); left && left->pending()) {
    ec = co_await left->result();
  } else {
    ec = co_await stream->wait_readable();
  }
  race->done = true;
  timer.cancel();
  if (!ec) co_return ReadOutcome::ok;
  if (race->expired) co_return ReadOutcome::timeout;
  if (shutdown.is_cancelled()) co_return ReadOutcome::cancelled;
  co_return ReadOutcome::error;
}

// One read of `s`, given up with asio::error::timed_out at `deadline`.
awaitable<std::pair<error_code, std::size_t>> read_some_before(Stream& s, asio::mutable_buffer buf,
                                                               Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) {
    auto r = co_await s.read_some(buf);
    co_return r;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto v = co_await (s.read_some(buf) || timer.async_wait(async::as_result));
  if (v.index() == 0) co_return std::get<0>(v);
  // The timer's cancellation can win the race when the reader is cancelled (a TLS read takes
  // longer to give up than a timer): the reader left, nothing stalled.
  if (std::get<0>(std::get<1>(v))) co_return std::pair{error_code(asio::error::operation_aborted), std::size_t{0}};
  co_return std::pair{error_code(asio::error::timed_out), std::size_t{0}};
}

// One read of a plain socket, given up with asio::error::timed_out when `timer` expires: the
// timer cancels the socket, which costs less than racing it against the read. Only for heads:
// while a head is read it is the socket's one operation (a response is written only after its
// request's head, and a request is written whole before its response is read).
awaitable<std::pair<error_code, std::size_t>> read_head_before(Conn& c, asio::steady_timer& timer,
                                                               asio::mutable_buffer buf) {
  auto race = cancel_on_expiry(timer, c.stream);
  auto r = co_await c.stream->read_some(buf);
  race->done = true;
  timer.cancel();
  if (race->expired && r.second == 0) r.first = asio::error::timed_out;
  co_return r;
}

// Reads more bytes into the buffer, giving up at `deadline` or when `shutdown` is cancelled.
// Heads are read in small steps so that a connection waiting for its next request holds no
// large buffer; bodies in large ones.
// The idle read of a TLS connection: TLS may hold decrypted bytes the socket no longer shows,
// so it reads (and waits) through the stream. Its own frame, which plain connections never make.
awaitable<ReadOutcome> read_tls_idle(Conn& c, asio::steady_timer& timer, const async::ShutdownToken& shutdown,
                                     std::size_t step, error_code* err) {
  auto v = co_await (c.stream->read_some(c.buffer.prepare(step)) || timer.async_wait(async::as_result) ||
                     shutdown.cancelled());
  if (v.index() == 1) co_return ReadOutcome::timeout;
  if (v.index() == 2) co_return ReadOutcome::cancelled;
  auto [ec, n] = std::get<0>(v);
  c.buffer.commit(n);
  if (n > 0) co_return ReadOutcome::ok;
  if (err) *err = ec;
  co_return ec == asio::error::eof ? ReadOutcome::eof : ReadOutcome::error;
}

// `head`: the read is a head's (see read_head_before).
awaitable<ReadOutcome> read_more(Conn& c, Clock::time_point deadline, const async::ShutdownToken* shutdown,
                                 std::size_t step, error_code* err = nullptr, bool head = false) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  if (c.buffer.size() == 0 && shutdown && c.stream->is_tls()) {
    auto r = co_await read_tls_idle(c, timer, *shutdown, step, err);
    co_return r;
  }
  if (c.buffer.size() == 0 && shutdown) {
    auto r = co_await wait_readable(c, timer, *shutdown);
    if (r != ReadOutcome::ok) co_return r;
    // The socket is readable and this is its only reader: what is there is taken without an
    // operation of the reactor, else the read completes at once and needs no timer racing it.
    if (auto now = c.stream->read_now(c.buffer.prepare(step))) {
      auto [ec, n] = *now;
      c.buffer.commit(n);
      if (n > 0) co_return ReadOutcome::ok;
      if (err) *err = ec;
      co_return ec == asio::error::eof ? ReadOutcome::eof : ReadOutcome::error;
    }
    deadline = Clock::time_point::max();
  }
  std::pair<error_code, std::size_t> r;
  if (head && deadline != Clock::time_point::max() && !c.stream->is_tls()) {
    r = co_await read_head_before(c, timer, c.buffer.prepare(step));
  } else {
    r = co_await read_some_before(*c.stream, c.buffer.prepare(step), deadline);
  }
  auto [ec, n] = r;
  if (ec == asio::error::timed_out && n == 0) co_return ReadOutcome::timeout;
  c.buffer.commit(n);
  if (n > 0) co_return ReadOutcome::ok;
  if (err) *err = ec;
  co_return ec == asio::error::eof ? ReadOutcome::eof : ReadOutcome::error;
}

// A body read off an HTTP/1 connection, chunk by chunk, as the consumer asks for it.
template <bool isRequest>
class WireBody final : public BodySource {
  using Parser = MessageParser<isRequest>;

 public:
  // `server` is the same connection when the body is a request's, which may be sent "100 Continue".
  WireBody(std::shared_ptr<Conn> c, const ServerConn* server, std::unique_ptr<Parser> p, bool expect_continue,
           std::chrono::milliseconds stall)
      : conn_(std::move(c)), server_(server), parser_(std::move(p)), expect_continue_(expect_continue && server), stall_(stall) {
    conn_->body_active = true;
    if (!parser_->chunked() && parser_->content_length()) {
      if (auto left = parser_->content_length_remaining()) remaining_ = *left;
    }
  }
  ~WireBody() override {
    if (!finished_) end(false);
  }

  std::optional<std::uint64_t> exact_size() const override {
    if (remaining_) return *remaining_;
    if (parser_->chunked() || !parser_->content_length()) return std::nullopt;
    auto r = parser_->content_length_remaining();
    return r ? std::optional<std::uint64_t>(*r) : std::nullopt;
  }

  awaitable<Frame> next() override {
    if (finished_) co_return Frame::make_end();
    if (remaining_ && *remaining_ == 0) co_return finish();
    if (!remaining_ && parser_->is_done()) co_return finish();
    if (expect_continue_) {
      expect_continue_ = false;
      if (!server_->response_started) {
        static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
        if (auto ec = co_await conn_->stream->write(asio::buffer(k100))) co_return fail(Error(std::error_code(ec)));
      }
    }
    if (remaining_) {
      Frame f = co_await next_counted();
      co_return f;
    }
    // A small body needs no large frame: size it by what is still to come when that is known.
    std::size_t want = kReadChunk;
    if (auto left = exact_size(); left && *left > 0) want = static_cast<std::size_t>(std::min<std::uint64_t>(*left, kReadChunk));
    std::string chunk(want, '\0');
    auto& body = *parser_;
    body.body_data = chunk.data();
    body.body_size = chunk.size();
    bool need_more = conn_->buffer.size() == 0;
    for (;;) {
      if (need_more) {
        error_code ec;
        auto r = co_await read_more(*conn_, Clock::now() + stall_, nullptr, kReadChunk, &ec);
        if (r == ReadOutcome::timeout) co_return fail(stall_error());
        if (r == ReadOutcome::eof && parser_->need_eof()) {
          error_code pec;
          parser_->put_eof(pec);
          break;
        }
        if (r == ReadOutcome::eof) co_return fail(left(Error("connection closed before message was complete")));
        if (r != ReadOutcome::ok) co_return fail(left(Error(std::error_code(ec))));
        need_more = false;
      }
      error_code ec;
      auto used = parser_->put(conn_->buffer.data(), ec);
      conn_->buffer.consume(used);
      if (ec == http::error::need_buffer) break;
      if (ec == http::error::need_more) {
        need_more = true;
        if (body.body_size < chunk.size()) break;  // hand on what arrived instead of waiting
        continue;
      }
      if (ec) {
        Error bad("invalid message body: " + ec.message());
        if constexpr (isRequest) bad = std::move(bad).with_kind(ErrorKind::bad_request);
        co_return fail(std::move(bad));
      }
      if (parser_->is_done()) break;
      if (conn_->buffer.size() == 0) {
        if (body.body_size < chunk.size()) break;
        need_more = true;
      }
    }
    chunk.resize(chunk.size() - body.body_size);
    body.body_data = nullptr;
    body.body_size = 0;
    if (chunk.empty()) {
      if (parser_->is_done()) co_return finish();
      // Only framing arrived (a chunk header): read on. Named, since GCC 12 mishandles
      // temporaries of a co_await inside a larger expression.
      Frame more = co_await next();
      co_return more;
    }
    co_return Frame::make_data(std::move(chunk));
  }

 private:
  // A body framed by Content-Length carries no framing to parse: its bytes go straight from
  // the buffer or the socket into the frame, one copy fewer than through the parser.
  awaitable<Frame> next_counted() {
    const std::size_t frame = conn_->stream->is_tls() ? kTlsReadChunk : kReadChunk;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*remaining_, frame));
    if (conn_->buffer.size() > 0) {
      // Bytes read with the head: the frame is made from them, with nothing zeroed first.
      auto d = conn_->buffer.data();
      const std::size_t got = std::min(want, d.size());
      std::string chunk(static_cast<const char*>(d.data()), got);
      conn_->buffer.consume(got);
      *remaining_ -= got;
      co_return Frame::make_data(std::move(chunk));
    }
    std::string chunk(want, '\0');
    std::size_t got = 0;
    {
      auto r = co_await read_some_before(*conn_->stream, asio::buffer(chunk), Clock::now() + stall_);
      auto [ec, n] = r;
      if (n == 0) {
        if (ec == asio::error::timed_out) co_return fail(stall_error());
        if (ec == asio::error::eof) co_return fail(left(Error("connection closed before message was complete")));
        co_return fail(left(Error(std::error_code(ec))));
      }
      got = n;
    }
    chunk.resize(got);
    *remaining_ -= got;
    co_return Frame::make_data(std::move(chunk));
  }

  Error stall_error() const { return stalled(isRequest ? "request body" : "response body", stall_); }
  // A request body cut by its connection: the client left (a response body's is the upstream's).
  static Error left(Error e) {
    if constexpr (isRequest) return std::move(e).with_kind(ErrorKind::client_gone);
    return e;
  }

  Frame finish() {
    Headers trailers = std::move(parser_->trailers);
    end(true);
    if (!trailers.empty()) {
      trailers_pending_ = false;
      return Frame::make_trailers(std::move(trailers));
    }
    return Frame::make_end();
  }

  Frame fail(Error e) {
    conn_->broken = true;
    end(false);
    return Frame::make_error(std::move(e));
  }

  void end(bool clean) {
    finished_ = true;
    conn_->body_active = false;
    if (!clean) conn_->broken = true;
    if (auto cb = std::move(conn_->on_body_end)) {
      conn_->on_body_end = nullptr;
      cb(clean);
    }
  }

  std::shared_ptr<Conn> conn_;
  const ServerConn* server_;  // kept alive by conn_
  std::unique_ptr<Parser> parser_;
  bool expect_continue_;
  std::chrono::milliseconds stall_;  // longest wait for the next bytes
  bool finished_ = false;
  bool trailers_pending_ = false;
  std::optional<std::uint64_t> remaining_;  // set for Content-Length bodies, read without the parser
};

template <bool isRequest>
std::unique_ptr<MessageParser<isRequest>> make_parser(const Limits& limits) {
  auto p = std::make_unique<MessageParser<isRequest>>();
  p->header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  p->body_limit(boost::none);
  return p;
}

// Reads until the head is whole, then parses it. Empty on success. The scanner holds the
// limits of the head; the parser is given the whole head at once, in CRLF form, which can be
// longer than the bytes received.
template <bool isRequest>
awaitable<std::optional<HeadError>> parse_head(Conn& c, MessageParser<isRequest>& p,
                                               const Limits& limits, std::chrono::milliseconds idle,
                                               const async::ShutdownToken* shutdown, bool timed) {
  HeadScanner scanner(isRequest ? HeadScanner::Kind::request : HeadScanner::Kind::response, limits);
  bool first = true;
  Clock::time_point head_deadline = Clock::time_point::max();
  for (;;) {
    if (c.buffer.size() > 0) {
      if (first && timed) head_deadline = Clock::now() + limits.head_timeout;
      first = false;
      auto data = c.buffer.data();
      std::string_view input(static_cast<const char*>(data.data()), data.size());
      if (auto err = scanner.scan(input)) co_return err;
      if (scanner.done()) {
        std::string_view head = scanner.head(input);
        p.header_limit(static_cast<std::uint32_t>(head.size() + 1));
        error_code ec;
        p.put(asio::buffer(head.data(), head.size()), ec);
        p.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));  // for trailers
        c.buffer.consume(scanner.length());
        if (ec) co_return HeadError{400, ec.message()};
        if (!p.is_header_done()) co_return HeadError{400, "malformed head"};
        co_return std::nullopt;
      }
    }
    Clock::time_point deadline = head_deadline;
    if (first && timed) deadline = Clock::now() + idle;
    auto r = co_await read_more(c, deadline, first ? shutdown : nullptr, kHeadReadStep, nullptr, true);
    if (r == ReadOutcome::ok) continue;
    if (r == ReadOutcome::timeout) co_return HeadError{isRequest && !first ? 408u : 0u, "timed out reading the head", true};
    if (first) co_return HeadError{0, "closed"};
    co_return HeadError{0, r == ReadOutcome::eof ? "connection closed in the middle of a head" : "read failed"};
  }
}

Version version_of(unsigned v) {
  if (v == 10) return Version::http_1_0;
  if (v == 9) return Version::http_0_9;
  return Version::http_1_1;
}

bool expects_continue(const Headers& h) {
  auto v = h.get("expect");
  return v && iequals(*v, "100-continue");
}
}  // namespace

awaitable<std::variant<Request, HeadError>> read_request(std::shared_ptr<ServerConn> conn, const RequestHeadOptions& opt) {
  auto parser = make_parser<true>(opt.limits);
  if (auto err = co_await parse_head(*conn, *parser, opt.limits, opt.idle_timeout, opt.shutdown, true)) {
    conn->broken = true;
    co_return *err;
  }
  Request req;
  req.method = std::move(parser->method);
  auto uri = Uri::parse(parser->target);
  if (!uri) {
    conn->broken = true;
    co_return HeadError{400, "invalid request target"};
  }
  if (has_userinfo(uri->authority)) {
    conn->broken = true;
    co_return HeadError{400, "user information in the request target"};
  }
  req.uri = std::move(*uri);
  req.version = version_of(parser->version);
  req.headers = std::move(parser->headers);
  auto bad = check_request_framing(req.headers, req.version);
  if (!bad) bad = check_request_host(req.headers);
  if (bad) {
    conn->broken = true;
    co_return HeadError{400, *bad};
  }
  if (!parser->is_done()) {
    bool cont = req.version == Version::http_1_1 && expects_continue(req.headers);
    req.body = Body::from_source(std::make_unique<WireBody<true>>(conn, conn.get(), std::move(parser), cont, opt.limits.stall_timeout));
  }
  co_return req;
}

awaitable<bool> await_request(Conn& conn, const RequestHeadOptions& opt) {
  auto r = co_await read_more(conn, Clock::now() + opt.idle_timeout, opt.shutdown, kHeadReadStep);
  if (r == ReadOutcome::ok) co_return true;
  conn.broken = true;
  co_return false;
}

awaitable<Result<ResponseHead>> read_response(std::shared_ptr<Conn> conn, std::string_view method, const Limits& limits,
                                              bool upgrade_asked) {
  for (;;) {
    auto parser = make_parser<false>(limits);
    if (method == "HEAD") parser->skip(true);
    // Up to the stall limit for the head to begin, then the head timeout for the rest of it.
    if (auto err = co_await parse_head(*conn, *parser, limits, limits.stall_timeout, nullptr, true)) {
      conn->broken = true;
      if (err->timed_out)
        co_return Error("no response from upstream")
            .caused_by(Error("timed out waiting for the response head", std::make_error_code(std::errc::timed_out)));
      if (err->status == 0) co_return Error("connection closed before a response arrived", std::make_error_code(std::errc::connection_reset)).caused_by(Error(std::make_error_code(std::errc::connection_reset)));
      co_return Error("invalid upstream response").caused_by(Error(err->message)).with_kind(ErrorKind::bad_response);
    }
    unsigned status = parser->status;
    if (status == 101 && !upgrade_asked) {
      conn->broken = true;
      co_return Error("invalid upstream response")
          .caused_by(Error("101 Switching Protocols to a request that asked for no upgrade"))
          .with_kind(ErrorKind::bad_response);
    }
    if (status >= 100 && status < 200 && status != 101) continue;  // interim answers are not relayed
    ResponseHead out;
    out.response.status = status;
    out.response.reason = std::move(parser->reason);
    out.response.version = version_of(parser->version);
    out.response.headers = std::move(parser->headers);
    if (auto bad = check_framing(out.response.headers)) {
      conn->broken = true;
      co_return Error("invalid upstream response").caused_by(Error(*bad)).with_kind(ErrorKind::bad_response);
    }
    out.keep_alive = parser->keep_alive() && status != 101;
    if (!parser->is_done() && status != 101) {
      out.response.body = Body::from_source(std::make_unique<WireBody<false>>(conn, nullptr, std::move(parser), false, limits.stall_timeout));
    }
    co_return out;
  }
}

}  // namespace kelvo::intercept
