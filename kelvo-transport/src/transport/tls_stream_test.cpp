#include "transport/tls_stream.h"

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include "intercept/testing/test_certs.h"

namespace kelvo::transport {
namespace {
namespace certs = intercept::testing;

// OpenSSL's live blocks of a record's size or more, counted through its allocation hooks (set
// before OpenSSL allocates anything), so that a test sees what TLS itself keeps.
constexpr std::size_t kRecordSized = 16 * 1024;
std::atomic<long> record_sized_blocks{0};
std::atomic<long> record_sized_made{0};  // every one ever allocated
struct alignas(16) BlockHead {
  std::size_t size;
};
void* counted_malloc(std::size_t n, const char*, int) {
  auto* h = static_cast<BlockHead*>(std::malloc(sizeof(BlockHead) + n));
  if (!h) return nullptr;
  h->size = n;
  if (n >= kRecordSized) {
    ++record_sized_blocks;
    ++record_sized_made;
  }
  return h + 1;
}
void counted_free(void* p, const char*, int) {
  if (!p) return;
  auto* h = static_cast<BlockHead*>(p) - 1;
  if (h->size >= kRecordSized) --record_sized_blocks;
  std::free(h);
}
void* counted_realloc(void* p, std::size_t n, const char* file, int line) {
  if (!p) return counted_malloc(n, file, line);
  auto* h = static_cast<BlockHead*>(p) - 1;
  const std::size_t old = h->size;
  auto* moved = static_cast<BlockHead*>(std::realloc(h, sizeof(BlockHead) + n));
  if (!moved) return nullptr;
  if (old >= kRecordSized) --record_sized_blocks;
  if (n >= kRecordSized) ++record_sized_blocks;
  if (n >= kRecordSized && old < kRecordSized) ++record_sized_made;
  moved->size = n;
  return moved + 1;
}
const bool counting_openssl = CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) == 1;
using namespace async::asio::experimental::awaitable_operators;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// A server and a client TlsStream over a loopback TCP connection, on one io_context.
struct TlsPair : ::testing::Test {
  asio::io_context io;
  asio::io_context other;  // a second context a stream can move to; outlives the streams
  certs::KeyedCert cert = certs::make_cert({"pair.test", {"DNS:pair.test"}});
  asio::ssl::context server_ctx{asio::ssl::context::tls_server};
  asio::ssl::context client_ctx{asio::ssl::context::tls_client};
  std::shared_ptr<TlsStream> server, client;

  TlsPair() {
    SSL_CTX_use_certificate(server_ctx.native_handle(), cert.cert.get());
    SSL_CTX_use_PrivateKey(server_ctx.native_handle(), cert.key.get());
  }

  // Connects and runs both handshakes; the server first reads `preread` bytes off the socket
  // itself and hands them to its handshake, as an intercepted tunnel does.
  void connect(std::size_t preread = 0, error_code* client_result = nullptr) {
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket c(io);
    c.connect(listener.local_endpoint());
    tcp::socket s = listener.accept();
    handshake(std::make_shared<TcpStream>(std::move(s)), std::make_shared<TcpStream>(std::move(c)), preread,
              client_result);
  }

  void handshake(std::shared_ptr<Stream> raw, std::shared_ptr<Stream> raw_client, std::size_t preread = 0,
                 error_code* client_result = nullptr) {
    server = std::make_shared<TlsStream>(raw, server_ctx.native_handle());
    client = std::make_shared<TlsStream>(raw_client, client_ctx.native_handle());
    error_code sec, cec;
    asio::co_spawn(io, [&]() -> awaitable<void> {
      std::string first(preread, '\0');
      if (preread > 0) {
        std::size_t got = 0;
        while (got < preread) {
          auto [ec, n] = co_await raw->read_some(asio::buffer(first.data() + got, preread - got));
          if (ec) break;
          got += n;
        }
        first.resize(got);
      }
      sec = co_await server->handshake(TlsStream::Role::server, asio::buffer(first));
    }, asio::detached);
    asio::co_spawn(io, [&]() -> awaitable<void> { cec = co_await client->handshake(TlsStream::Role::client); },
                   asio::detached);
    io.run();
    io.restart();
    if (client_result) {
      *client_result = cec;
      return;
    }
    ASSERT_FALSE(sec) << sec.message();
    ASSERT_FALSE(cec) << cec.message();
  }

  // Reads `n` bytes; also reports the size of the largest single read.
  static awaitable<std::string> read_n(Stream& s, std::size_t n, std::size_t* largest = nullptr) {
    std::string out;
    std::string buf(1 << 20, '\0');
    while (out.size() < n) {
      auto [ec, got] = co_await s.read_some(asio::buffer(buf));
      if (ec) break;
      if (largest) *largest = std::max(*largest, got);
      out.append(buf.data(), got);
    }
    co_return out;
  }
};

TEST_F(TlsPair, OneReadGathersEveryRecordThatArrived) {
  connect();
  const std::string data = pattern(256 * 1024);
  std::size_t largest = 0;
  std::string got;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    co_await server->write(asio::buffer(data));
    // Let every record reach the client's socket before it reads.
    asio::steady_timer pause(io, std::chrono::milliseconds(50));
    co_await pause.async_wait(async::as_result);
    got = co_await read_n(*client, data.size(), &largest);
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, data);
  EXPECT_GT(largest, 16u * 1024);  // more than one record's worth in a read
}

TEST_F(TlsPair, OneWriteOfManyBuffersArrivesWhole) {
  connect();
  // Their records together overflow what one socket write carries: TLS must wait for room
  // and then take the same piece again, losing and repeating nothing.
  const std::string data = pattern(40000 + 70000 + 1 + 200000);
  const std::array<asio::const_buffer, 4> bufs{asio::buffer(data.data(), 40000),
                                               asio::buffer(data.data() + 40000, 70000),
                                               asio::buffer(data.data() + 110000, 1),
                                               asio::buffer(data.data() + 110001, 200000)};
  std::string got;
  error_code wec;
  auto writer = [&]() -> awaitable<void> { wec = co_await server->write(std::span(bufs)); };
  auto reader = [&]() -> awaitable<void> { got = co_await read_n(*client, data.size()); };
  asio::co_spawn(io, writer(), asio::detached);
  asio::co_spawn(io, reader(), asio::detached);
  io.run();
  EXPECT_FALSE(wec) << wec.message();
  EXPECT_EQ(got, data);
}

TEST_F(TlsPair, BothDirectionsAtOnce) {
  connect();
  // Each side asks for a key update: answering it makes a reader write while the writer is busy.
  SSL_key_update(server->native_handle(), SSL_KEY_UPDATE_REQUESTED);
  SSL_key_update(client->native_handle(), SSL_KEY_UPDATE_REQUESTED);
  const std::string up = pattern(3 * 1024 * 1024), down = pattern(2 * 1024 * 1024 + 17);
  std::string at_server, at_client;
  auto side = [&](std::shared_ptr<TlsStream> s, const std::string& send, std::size_t expect,
                  std::string& into) -> awaitable<void> {
    auto writer = [](std::shared_ptr<TlsStream> st, const std::string& d) -> awaitable<void> {
      for (std::size_t at = 0; at < d.size(); at += 100000) {
        auto ec = co_await st->write(asio::buffer(d.data() + at, std::min<std::size_t>(100000, d.size() - at)));
        if (ec) co_return;
      }
    };
    auto reader = [&into](std::shared_ptr<TlsStream> st, std::size_t n) -> awaitable<void> {
      into = co_await read_n(*st, n);
    };
    co_await (writer(s, send) && reader(s, expect));
  };
  asio::co_spawn(io, side(server, down, up.size(), at_server), asio::detached);
  asio::co_spawn(io, side(client, up, down.size(), at_client), asio::detached);
  io.run();
  EXPECT_EQ(at_server, up);
  EXPECT_EQ(at_client, down);
}

TEST_F(TlsPair, RunsOverAUnixSocketAndSeesThePeerGo) {
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  auto lower = std::make_shared<UnixStream>(std::move(a));
  handshake(lower, std::make_shared<UnixStream>(std::move(b)));
  std::string got;
  bool readable_before = true, closed_after = false;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    co_await client->write(asio::buffer(std::string("ping")));
    got = co_await read_n(*server, 4);
    readable_before = server->readable_now();
    client->close();
    auto ec = co_await server->wait_readable();
    closed_after = !ec && server->peer_closed();
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, "ping");
  EXPECT_FALSE(readable_before);
  EXPECT_TRUE(closed_after);
}

TEST_F(TlsPair, HandshakeTakesBytesAlreadyRead) {
  connect(/*preread=*/11);  // part of the ClientHello was read before the handshake began
  std::string got;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    co_await client->write(asio::buffer(std::string_view("hello")));
    got = co_await read_n(*server, 5);
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, "hello");
}

TEST_F(TlsPair, PeerClosingWithoutCloseNotifyIsAnEnd) {
  connect();
  error_code ec;
  std::size_t n = 99;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    co_await server->write(asio::buffer(std::string_view("last")));
    server->close();
    std::string buf(64, '\0');
    auto first = co_await client->read_some(asio::buffer(buf));
    EXPECT_EQ(first.second, 4u);
    std::tie(ec, n) = co_await client->read_some(asio::buffer(buf));
  }, asio::detached);
  io.run();
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(n, 0u);
}

TEST_F(TlsPair, MovesToAnotherContextBetweenOperations) {
  connect();
  const std::string before = pattern(100000), after = pattern(300000);
  std::string got_before, got_after, ack;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    co_await server->write(asio::buffer(before));
    got_before = co_await read_n(*client, before.size());
  }, asio::detached);
  io.run();
  io.restart();

  // From here the client's socket is run by `other`, on a thread of its own, both ways.
  ASSERT_TRUE(client->move_to(other.get_executor()));
  EXPECT_EQ(&asio::query(client->get_executor(), asio::execution::context), &other);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    co_await server->write(asio::buffer(after));
    ack = co_await read_n(*server, 3);
  }, asio::detached);
  asio::co_spawn(other, [&]() -> awaitable<void> {
    got_after = co_await read_n(*client, after.size());
    co_await client->write(asio::buffer(std::string_view("ack")));
  }, asio::detached);
  std::thread server_side([&] { io.run(); });
  other.run();
  server_side.join();
  EXPECT_EQ(got_before, before);
  EXPECT_EQ(got_after, after);
  EXPECT_EQ(ack, "ack");
}

TEST_F(TlsPair, AnIdleStreamHoldsNoBuffer) {
  ASSERT_TRUE(counting_openssl);
  const long before = record_sized_blocks;
  connect();
  // Traffic both ways, enough to fill the buffers, then both sides wait for the other.
  const std::string up = pattern(300 * 1024), down = pattern(200 * 1024);
  std::string at_server, at_client;
  asio::co_spawn(io, [&]() -> awaitable<void> { co_await client->write(asio::buffer(up)); }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> { co_await server->write(asio::buffer(down)); }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> { at_server = co_await read_n(*server, up.size()); }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> { at_client = co_await read_n(*client, down.size()); }, asio::detached);
  io.run();
  io.restart();
  ASSERT_EQ(at_server, up);
  ASSERT_EQ(at_client, down);

  std::string late;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    late = co_await read_n(*server, 4);
    client->cancel();  // ends the client's wait
  }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> { co_await client->wait_readable(); }, asio::detached);
  for (int i = 0; i < 10; ++i) io.poll();  // both reads now wait on their sockets
  EXPECT_EQ(late, "");
  EXPECT_EQ(server->buffers_held(), 0u);
  EXPECT_EQ(client->buffers_held(), 0u);
  EXPECT_EQ(record_sized_blocks - before, 0) << "TLS keeps record buffers while idle";

  // And the stream goes on as before once the peer speaks.
  asio::co_spawn(io, [&]() -> awaitable<void> { co_await client->write(asio::buffer(std::string_view("late"))); },
                 asio::detached);
  io.run();
  EXPECT_EQ(late, "late");
}

TEST_F(TlsPair, ABusyStreamKeepsItsRecordBuffers) {
  ASSERT_TRUE(counting_openssl);
  connect();
  // 2 MiB is 128 records: TLS makes its record buffers once per busy spell (at most once per
  // socket read, when the reader has caught up and waits), never once per record.
  const std::string data = pattern(2 << 20);
  std::string got;
  const long before = record_sized_made;
  asio::co_spawn(io, [&]() -> awaitable<void> { co_await server->write(asio::buffer(data)); }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> { got = co_await read_n(*client, data.size()); }, asio::detached);
  io.run();
  ASSERT_EQ(got, data);
  EXPECT_LT(record_sized_made - before, 128 / 2);
}

// A connection's reader and a watch for the peer's next bytes (a client-gone check) wait on
// one stream at once: the watch must not free the buffer that the reader's read is filling.
TEST_F(TlsPair, AWaitForBytesBesideAReadKeepsTheReadersBuffer) {
  connect();
  const std::string up = pattern(512 * 1024);
  std::string at_server;
  bool reading = true;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    at_server = co_await read_n(*server, up.size());
    reading = false;
    server->cancel();  // ends the watch
  }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    while (reading) {
      if (co_await server->wait_readable()) break;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (std::size_t at = 0; at < up.size(); at += 4096) {
      co_await client->write(asio::buffer(up.data() + at, std::min<std::size_t>(4096, up.size() - at)));
    }
  }, asio::detached);
  io.run();
  EXPECT_EQ(at_server, up);
}

TEST_F(TlsPair, RefusedCertificateIsATlsError) {
  client_ctx.set_verify_mode(asio::ssl::verify_peer);  // and nothing trusted
  error_code cec;
  connect(0, &cec);
  ASSERT_TRUE(cec);
  EXPECT_EQ(&cec.category(), &asio::error::get_ssl_category());
}

}  // namespace
}  // namespace kelvo::transport
