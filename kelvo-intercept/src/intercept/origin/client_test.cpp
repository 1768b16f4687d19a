#include "intercept/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>

#include "intercept/own_listener.h"
#include "async/run_on.h"

namespace kelvo::intercept {
namespace {
namespace asio = async::asio;

// A keep-alive server on 127.0.0.1 answering every request with "hi", counting connections
// accepted and closed by the client. With a `gate`, answers wait until that many requests wait.
struct TinyServer {
  explicit TinyServer(asio::io_context& io, std::size_t gate_at = 0, bool close_after_answer = false)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), gate(io, asio::steady_timer::time_point::max()),
        gate_at(gate_at), close_after_answer(close_after_answer) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(async::as_result);
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(acceptor.get_executor(), serve(std::move(s)), asio::detached);
    }
  }
  awaitable<void> serve(tcp::socket s) {
    std::string buf;
    for (;;) {
      char tmp[4096];
      auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), async::as_result);
      if (ec) {
        ++closed;
        co_return;
      }
      buf.append(tmp, n);
      while (buf.find("\r\n\r\n") != std::string::npos) {
        last_head = buf.substr(0, buf.find("\r\n\r\n"));
        buf.erase(0, buf.find("\r\n\r\n") + 4);
        if (gate_at > 0 && ++waiting < gate_at) {
          auto [gec] = co_await gate.async_wait(async::as_result);
          (void)gec;
        } else if (gate_at > 0) {
          waiting = 0;
          gate.cancel();
        }
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nX-Up: 1\r\n\r\n" + body;
        co_await asio::async_write(s, asio::buffer(answer), async::as_result);
        if (!unasked.empty()) {  // a moment later, so that it is not read with the answer
          asio::steady_timer pause(s.get_executor(), std::chrono::milliseconds(10));
          co_await pause.async_wait(async::as_result);
          co_await asio::async_write(s, asio::buffer(unasked), async::as_result);
        }
        if (close_after_answer) {
          ++closed;
          co_return;  // as a server does that drops kept-alive connections unannounced
        }
      }
    }
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  tcp::acceptor acceptor;
  asio::steady_timer gate;
  std::size_t gate_at;
  bool close_after_answer;
  std::size_t waiting = 0;
  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};
  std::string last_head;
  std::string body = "hi";  // of every answer
  std::string unasked;      // sent after every answer, as if it answered a request never made
};

template <class F>
auto run(asio::io_context& io, F f) {
  std::optional<decltype(f().await_resume())> out;
  asio::co_spawn(io, f(), [&](std::exception_ptr e, auto v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
    io.stop();
  });
  io.restart();
  io.run();
  return std::move(*out);
}

Request get(const std::string& url) {
  Request r;
  r.uri = *Uri::parse(url);
  return r;
}

awaitable<std::string> read_all(Body& b) {
  std::string s;
  for (;;) {
    Frame f = co_await b.next();
    if (f.is_data()) s += f.data;
    if (f.is_last()) co_return s;
  }
}

TEST(Client, PoolsKeepAliveConnectionsPerOrigin) {
  asio::io_context io;
  TinyServer server(io);
  Client client(io.get_executor(), {});
  auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  for (int i = 0; i < 3; ++i) {
    auto body = run(io, [&]() -> awaitable<std::string> {
      Request req = get(url);
      req.headers.append_received("X-Keep", "v");
      req.headers.append("connection", "x-hop");
      req.headers.append("x-hop", "1");
      auto resp = co_await client.send(std::move(req));
      if (!resp) co_return "error: " + resp.error().to_string();
      co_return co_await read_all(resp->body);
    });
    EXPECT_EQ(body, "hi");
    EXPECT_EQ(client.idle_connections(), 1u);
  }
  EXPECT_EQ(server.accepted.load(), 1);
  EXPECT_NE(server.last_head.find("GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port())), std::string::npos)
      << server.last_head;
  EXPECT_NE(server.last_head.find("X-Keep: v"), std::string::npos);
  EXPECT_EQ(server.last_head.find("x-hop"), std::string::npos);
  EXPECT_EQ(server.last_head.find("X-Hop"), std::string::npos);
}

TEST(Client, AConnectionClosedSoonAfterItsAnswerCostsNoFailure) {
  // The pool sees the close when the connection is taken again, or, should the close come
  // later, the request finds it closed and goes out again on a new one. A request with a body
  // is never sent on it.
  asio::io_context io;
  TinyServer server(io, 0, true);
  Client client(io.get_executor(), {});
  auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  for (const bool with_body : {false, false, true, false}) {
    auto body = run(io, [&]() -> awaitable<std::string> {
      Request req = get(url);
      if (with_body) {
        req.method = "POST";
        req.body = Body::full("data");
      }
      auto resp = co_await client.send(std::move(req));
      if (!resp) co_return "error: " + resp.error().to_string();
      co_return co_await read_all(resp->body);
    });
    EXPECT_EQ(body, "hi") << "with body: " << with_body;
    // The server's close reaches this side while it reads the next request's answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server.accepted.load(), 4);
}

TEST(Client, BytesAnOriginSentUnaskedAreNeverReadAsTheNextAnswer) {
  // Such bytes are found on reuse and the connection is dropped: always for a request with a
  // body (it cannot go out again), and for any request once the connection has been idle long
  // enough for a server to have sent them on its own timeout.
  struct Case {
    bool with_body;
    std::chrono::milliseconds idle;
  };
  for (const Case c : {Case{true, std::chrono::milliseconds(50)}, Case{false, std::chrono::milliseconds(300)}}) {
    asio::io_context io;
    TinyServer server(io);
    server.unasked = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n";
    Client client(io.get_executor(), {});
    auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
    for (int i = 0; i < 2; ++i) {
      auto body = run(io, [&]() -> awaitable<std::string> {
        Request req = get(url);
        if (i == 1 && c.with_body) {
          req.method = "POST";
          req.body = Body::full("data");
        }
        auto resp = co_await client.send(std::move(req));
        if (!resp) co_return "error: " + resp.error().to_string();
        if (resp->status != 200) co_return "status " + std::to_string(resp->status);
        co_return co_await read_all(resp->body);
      });
      EXPECT_EQ(body, "hi") << "with body: " << c.with_body << ", request " << i;
      io.restart();
      io.run_for(c.idle);  // the server sends meanwhile
    }
    EXPECT_EQ(server.accepted.load(), 2) << "with body: " << c.with_body;
  }
}

TEST(Client, IdleConnectionsAreClosedByTheTimer) {
  asio::io_context io;
  TinyServer server(io);
  ClientConfig cfg;
  cfg.pool_idle_timeout = std::chrono::milliseconds(50);
  Client client(io.get_executor(), cfg);
  auto body = run(io, [&]() -> awaitable<std::string> {
    auto resp = co_await client.send(get("http://127.0.0.1:" + std::to_string(server.port()) + "/x"));
    if (!resp) co_return "error: " + resp.error().to_string();
    co_return co_await read_all(resp->body);
  });
  EXPECT_EQ(body, "hi");
  // The origin is never asked for again: the timer alone closes the connection.
  run(io, [&]() -> awaitable<int> {
    asio::steady_timer tick(io);
    for (int i = 0; i < 1000 && server.closed.load() == 0; ++i) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(async::use_awaitable);
    }
    co_return 0;
  });
  EXPECT_EQ(server.closed.load(), 1);
  EXPECT_EQ(client.idle_connections(), 0u);
}

// As many connections are kept as were in use at the busiest moment: a second burst as large
// as the first opens none.
TEST(Client, KeepsAsManyConnectionsAsTheBusiestMomentUsed) {
  constexpr std::size_t kBurst = 80;  // more than any small fixed cap
  asio::io_context io;
  TinyServer server(io, kBurst);
  Client client(io.get_executor(), {});
  auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  auto burst = [&] {
    return run(io, [&]() -> awaitable<std::size_t> {
      auto ok = std::make_shared<std::size_t>(0);
      auto left = std::make_shared<std::size_t>(kBurst);
      asio::steady_timer all_done(io, asio::steady_timer::time_point::max());
      for (std::size_t i = 0; i < kBurst; ++i) {
        asio::co_spawn(io, [&, ok, left]() -> awaitable<void> {
          auto resp = co_await client.send(get(url));
          if (resp && co_await read_all(resp->body) == "hi") ++*ok;
          if (--*left == 0) all_done.cancel();
        }, asio::detached);
      }
      auto [ec] = co_await all_done.async_wait(async::as_result);
      (void)ec;
      co_return *ok;
    });
  };
  EXPECT_EQ(burst(), kBurst);
  EXPECT_EQ(server.accepted.load(), static_cast<int>(kBurst));
  EXPECT_EQ(client.idle_connections(), kBurst);
  EXPECT_EQ(burst(), kBurst);
  EXPECT_EQ(server.accepted.load(), static_cast<int>(kBurst));
  EXPECT_EQ(client.connections_opened(), kBurst);
}

// A long body is read ahead on another thread, and its connection moves there with it: that
// thread's next request to the origin reuses it.
TEST(Client, ALongBodyMovesItsConnectionToTheThreadThatReadsIt) {
  asio::io_context io;  // the server's, and the first request's
  TinyServer server(io);
  for (std::size_t i = 0; i < 3 * 1024 * 1024 + 5; ++i) server.body += static_cast<char>('a' + i % 26);
  asio::io_context other{1};
  auto work = asio::make_work_guard(other);
  std::thread other_thread([&] { other.run(); });
  {
    ClientConfig cfg;
    cfg.body_executor = [&] { return asio::any_io_executor(other.get_executor()); };
    Client client(io.get_executor(), cfg);
    auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
    auto fetch = [&]() -> awaitable<std::string> {
      auto resp = co_await client.send(get(url));
      if (!resp) co_return "error: " + resp.error().to_string();
      co_return co_await read_all(resp->body);
    };
    EXPECT_EQ(run(io, fetch), server.body);
    EXPECT_EQ(client.idle_connections(), 1u);
    auto from_other = run(io, [&]() -> awaitable<std::string> {
      auto hop = async::run_on(other.get_executor(), fetch());
      auto got = co_await std::move(hop);
      co_return got;
    });
    EXPECT_EQ(from_other, server.body);
    EXPECT_EQ(server.accepted.load(), 1);
  }
  work.reset();
  other_thread.join();
}

TEST(Client, ConnectionsOfAnEarlierPolicyAreNotReused) {
  asio::io_context io;
  TinyServer server(io);
  std::uint64_t generation = 1;
  ClientConfig cfg;
  cfg.policy_generation = [&] { return generation; };
  Client client(io.get_executor(), cfg);
  auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  auto fetch = [&] {
    return run(io, [&]() -> awaitable<std::string> {
      auto resp = co_await client.send(get(url));
      if (!resp) co_return "error: " + resp.error().to_string();
      co_return co_await read_all(resp->body);
    });
  };
  EXPECT_EQ(fetch(), "hi");
  EXPECT_EQ(fetch(), "hi");
  EXPECT_EQ(server.accepted.load(), 1);  // reused
  generation = 2;                        // say, a pin changed
  EXPECT_EQ(fetch(), "hi");
  EXPECT_EQ(server.accepted.load(), 2);  // a new connection, judged under the new policy
  EXPECT_EQ(client.idle_connections(), 1u);
}

TEST(Client, ErrorsCarryTheirCause) {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto dead = probe.local_endpoint().port();
  probe.close();
  Client client(io.get_executor(), {});
  auto refused = run(io, [&]() -> awaitable<Result<Response>> {
    co_return co_await client.send(get("http://127.0.0.1:" + std::to_string(dead) + "/"));
  });
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().cause(), nullptr);
  ASSERT_TRUE(refused.error().cause()->io_code());
  EXPECT_EQ(*refused.error().cause()->io_code(), std::errc::connection_refused);

  auto no_authority = run(io, [&]() -> awaitable<Result<Response>> { co_return co_await client.send(get("/path")); });
  ASSERT_FALSE(no_authority);
  EXPECT_EQ(no_authority.error().cause(), nullptr);
  EXPECT_NE(no_authority.error().message().find("no authority"), std::string::npos);
}

// Each failure says what kind it is, where it happened; the texts hold host names freely.
TEST(Client, FailuresCarryTheirKind) {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto dead = probe.local_endpoint().port();
  probe.close();
  tcp::acceptor garbage(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await garbage.async_accept(async::as_result);
      if (ec) co_return;
      static constexpr std::string_view kJunk = "NOT HTTP AT ALL\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(kJunk), async::as_result);
    }
  }, asio::detached);
  TinyServer own(io);
  ClientConfig cfg;
  cfg.refuse_target = own_listener_guard(own.acceptor.local_endpoint());
  Client client(io.get_executor(), cfg);
  struct Case {
    std::string url;
    ErrorKind kind;
  };
  // A label over 63 bytes fails the lookup before any query leaves the machine.
  const std::string unresolvable = "tls-" + std::string(70, 'a') + ".test";
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(dead) + "/", ErrorKind::connect},
      {"http://" + unresolvable + "/", ErrorKind::name_lookup},
      {"http://127.0.0.1:" + std::to_string(own.port()) + "/", ErrorKind::refused_target},
      {"http://127.0.0.1:" + std::to_string(garbage.local_endpoint().port()) + "/", ErrorKind::bad_response},
  };
  for (const auto& c : cases) {
    auto r = run(io, [&]() -> awaitable<Result<Response>> { co_return co_await client.send(get(c.url)); });
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(kind_of(r.error()), c.kind) << c.url << ": " << r.error().to_string();
  }
}

TEST(Client, RefusesItsOwnListener) {
  asio::io_context io;
  TinyServer server(io);
  ClientConfig cfg;
  cfg.refuse_target = own_listener_guard(server.acceptor.local_endpoint());
  Client client(io.get_executor(), cfg);
  for (std::string host : {"127.0.0.1", "localhost", "0.0.0.0", "[::1]"}) {
    auto r = run(io, [&]() -> awaitable<Result<Response>> {
      co_return co_await client.send(get("http://" + host + ":" + std::to_string(server.port()) + "/"));
    });
    ASSERT_FALSE(r) << host;
    EXPECT_NE(r.error().to_string().find("own listener"), std::string::npos) << host << ": " << r.error().to_string();
  }
  EXPECT_EQ(server.accepted.load(), 0);
}

}  // namespace
}  // namespace kelvo::intercept
