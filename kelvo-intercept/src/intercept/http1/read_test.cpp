#include "intercept/http1/read.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "intercept/testing/test_certs.h"

namespace kelvo::intercept {
namespace {
namespace certs = intercept::testing;

// One origin connection on 127.0.0.1, plain or TLS, whose client end reads responses.
struct OriginPair {
  asio::io_context& io;
  std::shared_ptr<Stream> origin, client;

  OriginPair(asio::io_context& io, bool tls, asio::ssl::context& server_ctx, asio::ssl::context& client_ctx) : io(io) {
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket c(io);
    c.connect(listener.local_endpoint());
    origin = std::make_shared<TcpStream>(listener.accept());
    client = std::make_shared<TcpStream>(std::move(c));
    if (!tls) return;
    auto s = std::make_shared<TlsStream>(origin, server_ctx.native_handle());
    auto k = std::make_shared<TlsStream>(client, client_ctx.native_handle());
    asio::co_spawn(io, s->handshake(TlsStream::Role::server), asio::detached);
    asio::co_spawn(io, k->handshake(TlsStream::Role::client), asio::detached);
    io.run();
    io.restart();
    origin = s;
    client = k;
  }
};

// A response body whose reader is cancelled (the client left) while the origin is still
// sending says it was cancelled, never that it stalled, over plain TCP and over TLS: the stall
// timer raced against each read is cancelled with it, and its cancellation is not its expiry.
TEST(Http1ResponseBody, AReadCancelledByItsReaderIsNotAStall) {
  certs::KeyedCert cert = certs::make_cert({"origin.test", {"DNS:origin.test"}});
  asio::ssl::context server_ctx{asio::ssl::context::tls_server};
  asio::ssl::context client_ctx{asio::ssl::context::tls_client};
  SSL_CTX_use_certificate(server_ctx.native_handle(), cert.cert.get());
  SSL_CTX_use_PrivateKey(server_ctx.native_handle(), cert.key.get());
  constexpr int kRounds = 60;
  constexpr std::size_t kLength = 64 << 20;
  for (bool tls : {false, true}) {
    int stalls = 0, ended = 0;
    for (int round = 0; round < kRounds; ++round) {
      asio::io_context io;
      OriginPair pair(io, tls, server_ctx, client_ctx);
      asio::cancellation_signal leave;
      std::optional<Body> body;
      std::optional<Frame> last;
      bool threw = false, sending = true;
      // The origin sends the body in small pieces for as long as the test runs.
      asio::co_spawn(io, [&]() -> awaitable<void> {
        co_await pair.origin->write(asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n"));
        const std::string piece(1500, 'x');
        asio::steady_timer pace(io);
        // `sending` is cleared by the test's own coroutine, which clang's loop check cannot see.
        for (int i = 0; ; ++i) {
          if (!sending) break;
          if (co_await pair.origin->write(asio::buffer(piece))) co_return;
          if (i % 8 == 0) {
            pace.expires_after(std::chrono::microseconds(200));
            co_await pace.async_wait(async::as_result);
          }
        }
      }, asio::detached);
      // The reader, bound to the signal that says its client left.
      auto reading = [&]() -> awaitable<void> {
        for (;;) {
          Frame f = co_await body->next();
          if (!f.is_data()) {
            last = std::move(f);
            co_return;
          }
        }
      };
      asio::steady_timer soon(io);
      asio::co_spawn(io, [&]() -> awaitable<void> {
        Limits limits;
        limits.stall_timeout = std::chrono::seconds(30);
        auto head = co_await read_response(std::make_shared<Conn>(pair.client), "GET", limits, false);
        if (!head) co_return;
        body = std::move(head->response.body);
        // The reader leaves at a moment of its reading that varies from round to round.
        soon.expires_after(std::chrono::microseconds(300 + 97 * round));
        soon.async_wait([&](error_code ec) {
          if (!ec) leave.emit(asio::cancellation_type::terminal);
        });
        asio::co_spawn(io, reading(), asio::bind_cancellation_slot(leave.slot(), [&](std::exception_ptr e) {
          threw = e != nullptr;
          sending = false;
          pair.origin->close();
        }));
      }, asio::detached);
      io.run_for(std::chrono::seconds(10));
      ASSERT_TRUE(threw || last) << (tls ? "tls" : "plain");
      if (last) {
        ASSERT_TRUE(last->is_error()) << (tls ? "tls" : "plain");
        if (last->error.to_string().find("stalled") != std::string::npos) ++stalls;
      }
      ++ended;
    }
    EXPECT_EQ(stalls, 0) << (tls ? "tls" : "plain") << " of " << ended;
  }
}

}  // namespace
}  // namespace kelvo::intercept
