// What status an HTTP/1 client is written when a hook answers one no final answer can carry.
#include <gtest/gtest.h>

#include <string>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "intercept/accept/running_proxy.h"

namespace kelvo::intercept {
namespace {

class StatusHandler final : public Handler {
 public:
  explicit StatusHandler(unsigned status) : status_(status) {}
  std::unique_ptr<Handler> clone() const override { return std::make_unique<StatusHandler>(status_); }
  awaitable<RequestOutcome> on_request(const RequestContext&, Request) override {
    Response r = plain_response(status_, "hook\n");
    co_return r;
  }

 private:
  unsigned status_;
};

TEST(Http1Answer, AStatusNoFinalAnswerCanCarryIsWritten502) {
  struct Case {
    unsigned status;
    std::string line;
  } cases[] = {{99, "HTTP/1.1 502 Bad Gateway\r"}, {150, "HTTP/1.1 502 Bad Gateway\r"},
               {199, "HTTP/1.1 502 Bad Gateway\r"}, {1000, "HTTP/1.1 502 Bad Gateway\r"},
               {200, "HTTP/1.1 200 OK\r"}, {999, "HTTP/1.1 999 \r"}};
  for (const auto& c : cases) {
    testing::RunningProxy running(std::make_unique<StatusHandler>(c.status));
    asio::io_context client_io;
    tcp::socket s(client_io);
    s.connect(running.proxy.local_endpoint());
    asio::write(s, asio::buffer(std::string("GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n")));
    std::string got;
    asio::read_until(s, asio::dynamic_buffer(got), "\n");
    EXPECT_EQ(got.substr(0, got.find('\n')), c.line) << c.status;
  }
}

}  // namespace
}  // namespace kelvo::intercept
