#include "intercept/ws/stream_io.h"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/asio/ip/address.hpp>

#include "async/test_support.h"

namespace kelvo::intercept {
namespace {
namespace websocket = boost::beast::websocket;

std::string head(unsigned char b0, std::uint64_t len, bool masked) {
  std::string h(1, static_cast<char>(b0));
  const unsigned char m = masked ? 0x80 : 0;
  if (len < 126) {
    h += static_cast<char>(m | len);
  } else if (len < 65536) {
    h += static_cast<char>(m | 126);
    for (int i = 1; i >= 0; --i) h += static_cast<char>((len >> (8 * i)) & 0xff);
  } else {
    h += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) h += static_cast<char>((len >> (8 * i)) & 0xff);
  }
  if (masked) h += std::string("\x01\x02\x03\x04", 4);
  return h;
}

TEST(FrameWatch, TripsOnceForADataFrameOverTheLimit) {
  const std::uint64_t max = 1000;
  struct Case {
    const char* name;
    std::string bytes;
    bool trips;
  };
  const std::string small = head(0x82, 3, true) + "abc";
  const Case cases[] = {
      {"frames within the limit", small + head(0x01, 1000, false) + std::string(1000, 'x'), false},
      {"16-bit length over", small + head(0x82, 1001, true), true},
      {"64-bit length over", head(0x02, 1u << 20, false), true},
      {"continuation over", head(0x00, 5000, true), true},
      {"control frames are not data", head(0x89, 1001, false), false},
      {"payload bytes are not read as heads", head(0x82, 4, false) + std::string("\x82\x7f\xff\xff", 4), false},
  };
  for (const auto& c : cases) {
    // Every split of the bytes into two reads gives the same answer.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      int trips = 0;
      FrameWatch w(max, [&] { ++trips; });
      auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
      w.feed(p, cut);
      w.feed(p + cut, c.bytes.size() - cut);
      w.feed(p, c.bytes.size());  // after a trip nothing is looked at any more
      EXPECT_EQ(trips, c.trips ? 1 : 0) << c.name << " cut " << cut;
      if (c.trips) break;
    }
  }
}

TEST(WebSocketAccept, IsTheKnownValue) {
  // The key and answer of the protocol's own handshake example.
  EXPECT_EQ(websocket_accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A Beast client stream takes over a connection whose handshake happened elsewhere: its own
// request is swallowed, and the frames the server sent right after its 101 are read first.
TEST(StreamIo, StandsInForADoneHandshake) {
  auto result = async::testing::run([]() -> awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client_sock(ex);
    co_await client_sock.async_connect(acc.local_endpoint(), async::use_awaitable);
    tcp::socket server_sock = co_await acc.async_accept(async::use_awaitable);
    TcpStream server(std::move(server_sock));

    websocket::stream<StreamIo> ws(std::make_shared<TcpStream>(std::move(client_sock)), ex);
    // "one" arrived with the 101; "two" comes later on the socket.
    ws.next_layer().stand_in_for_handshake(head(0x81, 3, false) + "one");
    co_await ws.async_handshake("example.test", "/", async::use_awaitable);
    std::string two = head(0x81, 3, false) + "two";
    co_await server.write(asio::buffer(two));
    boost::beast::flat_buffer buf;
    std::string got;
    for (int i = 0; i < 2; ++i) {
      co_await ws.async_read(buf, async::use_awaitable);
      got += boost::beast::buffers_to_string(buf.data()) + ";";
      buf.consume(buf.size());
    }
    // What the stream writes now goes out for real: a masked client frame.
    ws.text(true);
    co_await ws.async_write(asio::buffer(std::string("up")), async::use_awaitable);
    char raw[16];
    auto [ec, n] = co_await server.read_some(asio::buffer(raw));
    if (n >= 2) got += std::to_string(static_cast<unsigned char>(raw[0])) + "/" + std::to_string(static_cast<unsigned char>(raw[1]));
    co_return got;
  });
  EXPECT_EQ(result, "one;two;129/130");
}

}  // namespace
}  // namespace kelvo::intercept
