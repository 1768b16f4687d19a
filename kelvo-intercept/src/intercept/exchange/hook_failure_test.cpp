// A hook that throws must not leave its client waiting: the HTTP/1 server closes the
// connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>
#include <boost/asio/write.hpp>

#include "intercept/accept/running_proxy.h"

namespace kelvo::intercept {
namespace {

class ThrowingHandler final : public Handler {
 public:
  std::unique_ptr<Handler> clone() const override { return std::make_unique<ThrowingHandler>(); }
  awaitable<RequestOutcome> on_request(const RequestContext&, Request) override {
    throw std::runtime_error("hook failed");
    co_return Response{};
  }
};

// Reads until EOF or `limit`; true when the peer closed.
bool closed_within(tcp::socket& s, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[512];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

TEST(HookFailure, Http1ConnectionIsClosedNotLeftWaiting) {
  testing::RunningProxy running(std::make_unique<ThrowingHandler>());

  asio::io_context client_io;
  tcp::socket s(client_io);
  s.connect(running.proxy.local_endpoint());
  std::string req = "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
  asio::write(s, asio::buffer(req));
  // Before the fix the failed exchange raced the client-gone watch, which waits for the
  // client, so the connection stayed open until the client left.
  EXPECT_TRUE(closed_within(s, std::chrono::seconds(10)));

  s.close();
}

}  // namespace
}  // namespace kelvo::intercept
