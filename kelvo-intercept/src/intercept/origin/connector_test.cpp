#include "intercept/connector.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <optional>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>

namespace kelvo::intercept {
namespace {
namespace asio = async::asio;
using Clock = std::chrono::steady_clock;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// A listener whose accept queue is full and never drained: the kernel drops further SYNs, so
// a connect to it hangs like one to a dead address.
struct DeadAddress {
  explicit DeadAddress(asio::io_context& io) : acceptor(io) {
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(kLoopback, 0));
    acceptor.listen(0);
    for (int i = 0; i < 16; ++i) {
      tcp::socket s(io);
      s.open(tcp::v4());
      s.non_blocking(true);
      auto ep = acceptor.local_endpoint();
      (void)::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size()));  // in progress
      pollfd p{s.native_handle(), POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) break;  // this one hangs: the queue is full
      fillers.push_back(std::move(s));
    }
  }
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
  tcp::acceptor acceptor;
  std::vector<tcp::socket> fillers;
};

// A port that refuses connections for as long as this lives: bound but not listening, and
// without SO_REUSEADDR, so no other socket can take it meanwhile. (A port merely closed again
// could be bound by a test running beside this one, or picked as a connect's own local port.)
struct RefusingPort {
  explicit RefusingPort(asio::io_context& io) : socket(io) {
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(kLoopback, 0));
  }
  tcp::endpoint endpoint() const { return socket.local_endpoint(); }
  tcp::socket socket;
};

Result<tcp::socket> run_connect(asio::io_context& io, std::vector<tcp::endpoint> eps, std::chrono::milliseconds limit,
                                std::chrono::milliseconds attempt_delay) {
  std::optional<Result<tcp::socket>> out;
  auto strand = asio::make_strand(io);
  // The result is kept by the work itself: a socket has no default for co_spawn's completion value.
  asio::co_spawn(strand, [&]() -> awaitable<void> { out.emplace(co_await connect_first(eps, Clock::now() + limit, attempt_delay)); },
                 [&](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
  io.restart();
  while (!out) io.run_one();
  return std::move(*out);
}

TEST(ConnectFirst, TriesTheNextAddressWhenOneFailsOrHangs) {
  asio::io_context io;
  tcp::acceptor good(io, tcp::endpoint(kLoopback, 0));
  DeadAddress dead(io);
  RefusingPort refusing(io);
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> eps;
  };
  std::vector<Case> cases = {
      {"dead first", {dead.endpoint(), good.local_endpoint()}},
      {"refused first", {refusing.endpoint(), good.local_endpoint()}},
      {"dead and refused first", {dead.endpoint(), refusing.endpoint(), good.local_endpoint()}},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    // A generous limit: the good address must win long before it, on a busy machine too.
    auto r = run_connect(io, c.eps, std::chrono::seconds(20), std::chrono::milliseconds(100));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->remote_endpoint(), good.local_endpoint()) << c.name;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << c.name;
  }
}

TEST(ConnectFirst, ReportsTheLastFailureOrTheTimeOut) {
  asio::io_context io;
  DeadAddress dead(io);
  RefusingPort first(io), second(io);
  auto refused = run_connect(io, {first.endpoint(), second.endpoint()}, std::chrono::seconds(20), std::chrono::milliseconds(100));
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().io_code());
  EXPECT_EQ(*refused.error().io_code(), std::errc::connection_refused);

  const auto start = Clock::now();
  auto hung = run_connect(io, {dead.endpoint(), dead.endpoint()}, std::chrono::milliseconds(300), std::chrono::milliseconds(100));
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().message(), "connect timed out");
  EXPECT_TRUE(timed_out(hung.error()));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
}

// Connections are pooled by this key: one origin, however its name is written, gives one key.
TEST(Origin, KeyNamesSchemeLowerCaseHostAndPort) {
  struct Case {
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* key;
    const char* suffix = "";
  };
  const Case cases[] = {{false, "Example.COM", 80, "http://example.com:80"},
                        {true, "a-very-long-host-name.example.org", 65535, "https://a-very-long-host-name.example.org:65535"},
                        {true, "::1", 0, "https://::1:0"},
                        {false, "127.0.0.1", 8080, "http://127.0.0.1:8080#7f00a0", "#7f00a0"}};
  for (const auto& c : cases) {
    Origin o;
    o.tls = c.tls;
    o.host = c.host;
    o.port = c.port;
    EXPECT_EQ(o.key(c.suffix), c.key) << c.host;
  }
}

}  // namespace
}  // namespace kelvo::intercept
