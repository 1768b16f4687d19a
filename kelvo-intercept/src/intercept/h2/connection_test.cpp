// The driver on both sides: a client session built on H2Connection, H2Outbound and H2Inbound
// (as an upstream HTTP/2 client would use them) against serve_h2, over real TCP on 127.0.0.1.
#include "intercept/h2/connection.h"

#include <gtest/gtest.h>

#include <map>
#include <boost/asio/ip/address.hpp>

#include "intercept/h2/body.h"
#include "intercept/h2/fields.h"
#include "intercept/h2/server.h"

namespace kelvo::intercept {
namespace {
namespace asio = async::asio;
using namespace async::asio::experimental::awaitable_operators;

awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(async::as_result);
}

awaitable<std::pair<std::string, Headers>> read_all(Body body) {
  std::string data;
  Headers trailers;
  for (;;) {
    Frame f = co_await body.next();
    if (f.is_data()) data += f.data;
    if (f.is_trailers()) trailers = std::move(f.trailers);
    if (f.is_error()) throw std::runtime_error(f.error.to_string());
    if (f.is_last()) co_return std::pair{std::move(data), std::move(trailers)};
  }
}

// A body of `n` bytes in pieces, then `trailers` when there are any.
class Pieces final : public BodySource {
 public:
  Pieces(std::size_t n, Headers trailers) : left_(n), trailers_(std::move(trailers)) {}
  awaitable<Frame> next() override {
    if (left_ > 0) {
      std::size_t k = std::min<std::size_t>(left_, 100000);
      left_ -= k;
      co_return Frame::make_data(std::string(k, static_cast<char>('a' + left_ % 26)));
    }
    if (!trailers_.empty()) {
      Headers t = std::move(trailers_);
      trailers_.clear();
      co_return Frame::make_trailers(std::move(t));
    }
    co_return Frame::make_end();
  }

 private:
  std::size_t left_;
  Headers trailers_;
};

// An HTTP/2 client over the driver.
class H2Client {
 public:
  struct St {
    explicit St(std::weak_ptr<H2Connection> io, std::int32_t id) : out(io, id), in(std::make_shared<H2Inbound>(io, id, std::nullopt)) {}
    H2Outbound out;
    std::shared_ptr<H2Inbound> in;
    unsigned status = 0;
    Headers headers, trailers;
    bool head = false, closed = false;
    std::uint32_t close_code = 0;
    std::vector<std::size_t> data_frames;  // the payload length of each DATA frame received
    std::int32_t id = 0;
    std::int32_t out_id() const { return id; }
  };

  explicit H2Client(std::shared_ptr<Stream> s) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Client::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Client::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Client::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Client::on_close);
    auto opt = h2_session_options(kH2OriginLimits);
    io = H2Connection::make(std::move(s), H2Connection::Role::client, cbs, this, opt.get());
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(io->session(), NGHTTP2_FLAG_NONE, nullptr, 0);
    // As an origin session does: the tests read one stream's body after another, and a
    // connection window smaller than what the others send meanwhile would hold the one read.
    nghttp2_session_set_local_window_size(io->session(), NGHTTP2_FLAG_NONE, 0, kH2OriginLimits.connection_window);
  }

  // Submits `req` (its body pumped by a task of its own); the stream's state.
  std::shared_ptr<St> submit(Request req) {
    auto nv = request_fields(req, req.uri.authority);
    auto st = std::make_shared<St>(io, 0);
    auto prov = st->out.provider();
    std::int32_t id = nghttp2_submit_request(io->session(), nullptr, nv.data(), nv.size(), &prov, nullptr);
    st->out.set_stream_id(id);
    st->id = id;
    st->in = std::make_shared<H2Inbound>(io, id, std::nullopt);
    streams[id] = st;
    asio::co_spawn(io->stream().get_executor(), st->out.pump(std::move(req.body)), asio::detached);
    io->wake();
    return st;
  }

  awaitable<void> wait_head(St& st) {
    while (!st.head && !st.closed) co_await sleep_ms(2);
  }

  std::shared_ptr<H2Connection> io;
  std::map<std::int32_t, std::shared_ptr<St>> streams;
  bool goaway = false;  // the server sent GOAWAY

 private:
  static H2Client* self(void* u) { return static_cast<H2Client*>(u); }
  St* find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n, std::size_t nl,
                       const std::uint8_t* v, std::size_t vl, std::uint8_t, void* u) {
    auto* st = self(u)->find(f->hd.stream_id);
    if (!st) return 0;
    std::string_view name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
    if (name == ":status") st->status = static_cast<unsigned>(std::stoi(std::string(value)));
    else if (st->head) st->trailers.append_received(name, value);
    else st->headers.append_received(name, value);
    return 0;
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* f, void* u) {
    if (f->hd.type == NGHTTP2_GOAWAY) self(u)->goaway = true;
    auto* st = self(u)->find(f->hd.stream_id);
    if (!st) return 0;
    if (f->hd.type == NGHTTP2_DATA) st->data_frames.push_back(f->hd.length);
    if (f->hd.type == NGHTTP2_HEADERS && !st->head) {
      st->head = true;
    } else if (f->hd.type == NGHTTP2_HEADERS) {
      st->in->push_trailers(st->trailers);
    }
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) st->in->finish();
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d, std::size_t n, void* u) {
    if (auto* st = self(u)->find(id)) st->in->push_data(d, n);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* u) {
    if (auto* st = self(u)->find(id)) {
      st->closed = true;
      st->close_code = code;
      if (code != NGHTTP2_NO_ERROR) st->in->fail(Error("reset"));
    }
    return 0;
  }
};

// A test's answer to one stream: nothing resets the stream.
using Answer = std::function<awaitable<std::optional<Response>>(Request)>;

awaitable<Exchanged> exchanged(Answer answer, Request req) {
  auto resp = co_await answer(std::move(req));
  if (!resp) throw std::runtime_error("no answer");
  co_return Exchanged{.response = std::move(*resp)};
}

struct Fixture {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  async::ShutdownToken shutdown;
  int sessions_ended = 0;  // serve_h2 calls that have returned

  awaitable<std::shared_ptr<H2Client>> connect(Answer answer) {
    H2Responder respond = [answer = std::move(answer)](Request req, ClientSide& side) -> awaitable<void> {
      co_await answer_request(side, exchanged(answer, std::move(req)));
    };
    tcp::socket c(io);
    co_await c.async_connect(acceptor.local_endpoint(), async::use_awaitable);
    auto s = co_await acceptor.async_accept(async::use_awaitable);
    H2ServerOptions opt;
    opt.shutdown = shutdown;
    asio::co_spawn(io, serve_h2(std::make_shared<TcpStream>(std::move(s)), {}, opt, std::move(respond)),
                   [this](std::exception_ptr) { ++sessions_ended; });
    auto client = std::make_shared<H2Client>(std::make_shared<TcpStream>(std::move(c)));
    asio::co_spawn(io, client->io->run(), asio::detached);
    co_return client;
  }
};

template <class F>
void run(Fixture& fx, F f) {
  bool done = false;
  asio::co_spawn(fx.io, f(), [&](std::exception_ptr e) {
    done = true;
    fx.io.stop();
    if (e) std::rethrow_exception(e);
  });
  fx.io.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(done);
}

Request post(std::string path, std::size_t size, Headers trailers = {}) {
  Request r;
  r.method = "POST";
  r.uri = *Uri::parse("http://example.test" + path);
  r.body = Body::from_source(std::make_unique<Pieces>(size, std::move(trailers)));
  return r;
}

// Data, then trailers.
class WithTrailers final : public BodySource {
 public:
  WithTrailers(std::string data, Headers trailers) : data_(std::move(data)), trailers_(std::move(trailers)) {}
  awaitable<Frame> next() override {
    if (!data_.empty()) co_return Frame::make_data(std::exchange(data_, {}));
    if (!trailers_.empty()) co_return Frame::make_trailers(std::exchange(trailers_, {}));
    co_return Frame::make_end();
  }

 private:
  std::string data_;
  Headers trailers_;
};

TEST(H2Connection, CarriesBodiesAndTrailersBothWaysOnConcurrentStreams) {
  struct Case {
    std::string path;
    std::size_t size;
    bool trailers;
  };
  const std::vector<Case> cases = {{"/empty", 0, false}, {"/big", 3 << 20, true}, {"/some", 100000, false},
                                   {"/trailers-only", 0, true}};
  Fixture fx;
  run(fx, [&]() -> awaitable<void> {
    auto client = co_await fx.connect([](Request req) -> awaitable<std::optional<Response>> {
      auto [data, trailers] = co_await read_all(std::move(req.body));
      Response r;
      r.headers.append("x-method", req.method);
      r.headers.append("x-path", req.uri.path_and_query);
      r.headers.append("x-scheme-authority", req.uri.scheme + "://" + req.uri.authority);
      r.headers.append("Connection", "close");  // connection-specific: never sent on HTTP/2
      r.body = Body::from_source(std::make_unique<WithTrailers>(std::move(data), std::move(trailers)));
      co_return r;
    });
    std::vector<std::shared_ptr<H2Client::St>> streams;
    for (const auto& c : cases) {
      Headers t;
      if (c.trailers) t.append("x-checksum", "abc" + c.path);
      streams.push_back(client->submit(post(c.path, c.size, t)));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      auto& st = *streams[i];
      co_await client->wait_head(st);
      EXPECT_EQ(st.status, 200u) << cases[i].path;
      EXPECT_EQ(st.headers.get("x-method"), "POST");
      EXPECT_EQ(st.headers.get("x-path"), cases[i].path);
      EXPECT_EQ(st.headers.get("x-scheme-authority"), "http://example.test");
      EXPECT_FALSE(st.headers.contains("connection"));
      auto [data, trailers] = co_await read_all(st.in->body());
      EXPECT_EQ(data.size(), cases[i].size) << cases[i].path;
      if (cases[i].trailers) EXPECT_EQ(trailers.get("x-checksum"), "abc" + cases[i].path);
      else EXPECT_TRUE(trailers.empty());
    }
  });
}

TEST(H2Connection, AnIdleConnectionHoldsNoBuffer) {
  Fixture fx;
  run(fx, [&]() -> awaitable<void> {
    auto client = co_await fx.connect([](Request req) -> awaitable<std::optional<Response>> {
      auto [data, trailers] = co_await read_all(std::move(req.body));
      Response r;
      r.body = Body::full(std::move(data));
      co_return r;
    });
    // Each round fills every buffer (bodies of many frames both ways), then lets both sides
    // wait; what the last round wrote must arrive whole after the buffers were given back.
    std::string first;
    for (int round = 0; round < 2; ++round) {
      auto st = client->submit(post("/echo", 1 << 20));
      co_await client->wait_head(*st);
      EXPECT_EQ(st->status, 200u);
      auto [data, trailers] = co_await read_all(st->in->body());
      EXPECT_EQ(data.size(), std::size_t{1} << 20);
      if (round == 0) first = data;
      else EXPECT_EQ(data, first);
      co_await sleep_ms(50);
      EXPECT_EQ(client->io->buffers_held(), 0u) << "round " << round;
    }
  });
}

TEST(H2Connection, EachDataFrameFillsOneTlsRecord) {
  // A frame's 9-byte header and its payload make 16 KiB, a TLS record's plaintext, so that a
  // batch of frames is a run of full records.
  Fixture fx;
  run(fx, [&]() -> awaitable<void> {
    auto client = co_await fx.connect([](Request) -> awaitable<std::optional<Response>> {
      Response r;
      r.body = Body::from_source(std::make_unique<Pieces>(1 << 20, Headers()));
      co_return r;
    });
    Request get;
    get.uri = *Uri::parse("http://example.test/big");
    auto st = client->submit(std::move(get));
    co_await client->wait_head(*st);
    auto [data, trailers] = co_await read_all(st->in->body());
    EXPECT_EQ(data.size(), std::size_t{1} << 20);
    // Shorter frames come where the client's window or the body's pieces end.
    std::size_t largest = 0, in_full = 0;
    for (auto n : st->data_frames) {
      largest = std::max(largest, n);
      if (n == 16384 - 9) in_full += n;
    }
    EXPECT_EQ(largest, 16384u - 9);
    EXPECT_GT(in_full, data.size() / 2);
  });
}

TEST(H2Connection, ResetStreamCancelsTheResponder) {
  Fixture fx;
  bool started = false, cancelled = false;
  run(fx, [&]() -> awaitable<void> {
    auto client = co_await fx.connect([&](Request) -> awaitable<std::optional<Response>> {
      struct Mark {
        bool& b;
        ~Mark() { b = true; }
      } mark{cancelled};
      started = true;
      co_await sleep_ms(3600 * 1000);
      co_return Response{};
    });
    Request get;
    get.uri = *Uri::parse("http://example.test/slow");
    auto st = client->submit(std::move(get));
    for (int i = 0; i < 5000 && !started; ++i) co_await sleep_ms(2);
    EXPECT_TRUE(started);
    nghttp2_submit_rst_stream(client->io->session(), NGHTTP2_FLAG_NONE, st->out_id(), NGHTTP2_CANCEL);
    client->io->wake();
    for (int i = 0; i < 5000 && !cancelled; ++i) co_await sleep_ms(2);
    EXPECT_TRUE(cancelled);
  });
}

TEST(H2Connection, AResponderThatFailsResetsItsStream) {
  Fixture fx;
  run(fx, [&]() -> awaitable<void> {
    auto client = co_await fx.connect([](Request) -> awaitable<std::optional<Response>> {
      throw std::runtime_error("hook failed");
      co_return Response{};
    });
    Request get;
    get.uri = *Uri::parse("http://example.test/fails");
    auto st = client->submit(std::move(get));
    for (int i = 0; i < 5000 && !st->closed; ++i) co_await sleep_ms(2);
    EXPECT_TRUE(st->closed);
    EXPECT_EQ(st->close_code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  });
}

TEST(H2Connection, AnUnreadBodyIsHeldBackByTheStreamWindow) {
  Fixture fx;
  std::optional<Body> held;
  run(fx, [&]() -> awaitable<void> {
    auto client = co_await fx.connect([&](Request req) -> awaitable<std::optional<Response>> {
      held = std::move(req.body);
      co_await sleep_ms(3600 * 1000);
      co_return Response{};
    });
    constexpr std::size_t kSize = 8 << 20;
    auto st = client->submit(post("/upload", kSize));
    auto* session = client->io->session();
    for (int i = 0; i < 5000 && !(held && nghttp2_session_get_stream_remote_window_size(session, st->out_id()) == 0); ++i)
      co_await sleep_ms(2);
    if (!held) throw std::runtime_error("no request");
    // The proxy took no more than the stream's window of a body nobody read.
    EXPECT_EQ(nghttp2_session_get_stream_remote_window_size(session, st->out_id()), 0);
    auto [data, trailers] = co_await read_all(std::move(*held));
    EXPECT_EQ(data.size(), kSize);
  });
}

// Bodies nobody reads on many streams are bounded by the connection's window, not by the
// streams' windows added up; reading them gives the window back.
TEST(H2Connection, UnreadBodiesOfManyStreamsAreHeldBackByTheConnectionWindow) {
  Fixture fx;
  std::vector<Body> held;
  constexpr std::size_t kStreams = 80;  // their stream windows add up to more than the connection's
  constexpr std::size_t kSize = 1 << 20;
  run(fx, [&]() -> awaitable<void> {
    auto client = co_await fx.connect([&](Request req) -> awaitable<std::optional<Response>> {
      held.push_back(std::move(req.body));
      co_await sleep_ms(3600 * 1000);
      co_return Response{};
    });
    std::vector<std::shared_ptr<H2Client::St>> streams;
    for (std::size_t i = 0; i < kStreams; ++i) streams.push_back(client->submit(post("/upload", kSize)));
    auto* session = client->io->session();
    for (int i = 0; i < 5000 && nghttp2_session_get_remote_window_size(session) != 0; ++i) co_await sleep_ms(2);
    EXPECT_EQ(nghttp2_session_get_remote_window_size(session), 0);
    // Each body has a reader of its own, as each exchange has.
    EXPECT_EQ(held.size(), kStreams);
    std::size_t total = 0, read = 0;
    for (auto& body : held) {
      asio::co_spawn(fx.io, read_all(std::move(body)), [&](std::exception_ptr, std::pair<std::string, Headers> r) {
        total += r.first.size();
        ++read;
      });
    }
    for (int i = 0; i < 5000 && read < held.size(); ++i) co_await sleep_ms(2);
    EXPECT_EQ(total, kStreams * kSize);
  });
}

// On shutdown the client is sent GOAWAY, a stream in flight still gets its whole answer, and
// then the session ends; a session that starts after the shutdown is sent away at once.
TEST(H2Connection, ShutdownSendsGoawayAndLetsTheStreamsInFlightFinish) {
  for (bool in_flight : {true, false}) {
    SCOPED_TRACE(in_flight ? "shutdown with a stream in flight" : "shutdown before the session");
    Fixture fx;
    bool asked = false;
    if (!in_flight) fx.shutdown.cancel();
    run(fx, [&]() -> awaitable<void> {
      auto client = co_await fx.connect([&](Request) -> awaitable<std::optional<Response>> {
        asked = true;
        while (!fx.shutdown.is_cancelled()) co_await sleep_ms(2);
        co_await sleep_ms(20);  // the GOAWAY goes out before the answer
        co_return plain_response(200, "late\n");
      });
      std::shared_ptr<H2Client::St> st;
      if (in_flight) {
        Request get;
        get.uri = *Uri::parse("http://example.test/slow");
        st = client->submit(std::move(get));
        for (int i = 0; i < 5000 && !asked; ++i) co_await sleep_ms(2);
        EXPECT_TRUE(asked);
        EXPECT_FALSE(client->goaway);
        fx.shutdown.cancel();
      }
      for (int i = 0; i < 5000 && !client->goaway; ++i) co_await sleep_ms(2);
      EXPECT_TRUE(client->goaway);
      if (st) {
        co_await client->wait_head(*st);
        EXPECT_EQ(st->status, 200u);
        auto [data, trailers] = co_await read_all(st->in->body());
        EXPECT_EQ(data, "late\n");
      }
      for (int i = 0; i < 5000 && fx.sessions_ended == 0; ++i) co_await sleep_ms(2);
      EXPECT_EQ(fx.sessions_ended, 1);
    });
  }
}

}  // namespace
}  // namespace kelvo::intercept
