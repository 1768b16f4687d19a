#include "transport/stream.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kelvo::transport {
namespace {
using namespace std::chrono_literals;

struct UnixPair : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<UnixStream> a, b;
  UnixPair() {
    asio::local::stream_protocol::socket sa(io), sb(io);
    asio::local::connect_pair(sa, sb);
    a = std::make_shared<UnixStream>(std::move(sa));
    b = std::make_shared<UnixStream>(std::move(sb));
  }
};

TEST_F(UnixPair, AWriteWithinItsLimitLeavesTheStreamAlone) {
  error_code wrote = asio::error::fault, read_ec;
  std::string got(5, '\0');
  asio::co_spawn(io, [&]() -> awaitable<void> {
    wrote = co_await write_within(*a, asio::buffer(std::string("hello")), 50ms);
    // The limit's timer is gone with the write: a read after it is not cancelled.
    asio::steady_timer pause(io, 100ms);
    co_await pause.async_wait(async::as_result);
    co_await b->write(asio::buffer(std::string("back!")));
  }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    std::string hello(5, '\0');
    co_await asio::async_read(b->socket(), asio::buffer(hello), async::as_result);
    auto [ec, n] = co_await asio::async_read(a->socket(), asio::buffer(got), async::as_result);
    read_ec = ec;
  }, asio::detached);
  io.run();
  EXPECT_FALSE(wrote) << wrote.message();
  EXPECT_FALSE(read_ec) << read_ec.message();
  EXPECT_EQ(got, "back!");
}

TEST_F(UnixPair, AWriteThePeerDoesNotTakeEndsAtItsLimit) {
  const std::string big(64 << 20, 'x');  // more than the socket buffers hold
  error_code wrote, waited;
  const auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  asio::co_spawn(io, [&]() -> awaitable<void> {
    wrote = co_await write_within(*a, asio::buffer(big), 100ms);
    took = std::chrono::steady_clock::now() - t0;
  }, asio::detached);
  // A wait beside the write on the same stream ends with it: the limit cancels the stream.
  asio::co_spawn(io, [&]() -> awaitable<void> { waited = co_await a->wait_readable(); }, asio::detached);
  io.run_for(10s);
  EXPECT_EQ(wrote, asio::error::timed_out);
  EXPECT_EQ(waited, asio::error::operation_aborted);
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace kelvo::transport
