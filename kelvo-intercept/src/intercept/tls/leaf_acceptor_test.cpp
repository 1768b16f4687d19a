#include "intercept/leaf_acceptor.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "intercept/testing/test_certs.h"

namespace kelvo::intercept {
namespace {

// curl, trusting only the root, fetches from a server on 127.0.0.1 that terminates TLS with
// the context the acceptor gives for the host curl asked for.
TEST(LeafTlsAcceptor, CurlAcceptsTheLeaves) {
  auto root = testing::make_root("Kelvo Curl Root");
  auto ca = CertAuthority::create(root.cert.get(), root.key.get());
  ASSERT_TRUE(ca.has_value());
  auto acceptor = std::make_shared<LeafTlsAcceptor>(ca.value());

  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = listener.local_endpoint().port();
  // Serves each connection with the leaf of the host named in `hosts`, in order.
  const std::vector<std::string> hosts = {"shop.example", "127.0.0.1"};
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (const auto& host : hosts) {
      auto ctx = co_await acceptor->server_context(host);
      if (!ctx) co_return;
      auto [ec, sock] = co_await listener.async_accept(async::as_result);
      if (ec) co_return;
      asio::ssl::stream<tcp::socket> tls(std::move(sock), **ctx);
      auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, async::as_result);
      if (hec) continue;
      char buf[4096];
      co_await tls.async_read_some(asio::buffer(buf), async::as_result);
      static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      co_await asio::async_write(tls, asio::buffer(kAnswer), async::as_result);
      co_await tls.async_shutdown(async::as_result);
    }
  }, asio::detached);
  std::thread server([&] { io.run(); });

  auto dir = std::filesystem::temp_directory_path() / ("leaf-curl-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto root_file = (dir / "root.pem").string();
  std::ofstream(root_file) << testing::to_pem(root.cert.get());
  const std::string p = std::to_string(port);
  std::string by_name = testing::run_command("curl -sS --http1.1 --max-time 10 --noproxy '*' --cacert " + root_file + " --resolve shop.example:" +
                            p + ":127.0.0.1 https://shop.example:" + p + "/");
  std::string by_ip = testing::run_command("curl -sS --http1.1 --max-time 10 --noproxy '*' --cacert " + root_file + " https://127.0.0.1:" + p + "/");
  io.stop();  // curl has finished; a failed handshake must not leave the server waiting
  server.join();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(by_name, "ok");
  EXPECT_EQ(by_ip, "ok");
}

TEST(LeafTlsAcceptor, RefusesAHostThatIsNoName) {
  auto root = testing::make_root();
  auto ca = CertAuthority::create(root.cert.get(), root.key.get());
  ASSERT_TRUE(ca.has_value());
  LeafTlsAcceptor acceptor(ca.value());
  asio::io_context io;
  auto fut = asio::co_spawn(io, acceptor.server_context("bad host"), asio::use_future);
  io.run();
  auto r = fut.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("bad host"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::intercept
