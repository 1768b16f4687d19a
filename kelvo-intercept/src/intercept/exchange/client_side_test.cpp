// The one race of a request against its client leaving, on a side that watches by itself and on
// one whose gone() is raced: what gets answered, what ends in fail(), and that a client leaving
// cancels the work instead of waiting for it.
#include "intercept/exchange/client_side.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "intercept/stream.h"

namespace kelvo::intercept {
namespace {

enum class Work { answers, throws, cancelled, answer_throws, client_leaves };

// One side of either kind. Its client leaves by the watch's own means: a cancel of what the
// serving coroutine awaits, or the end of gone().
class FakeSide final : public ClientSide {
 public:
  FakeSide(asio::io_context& io, bool watches, bool answer_throws)
      : io_(io), watches_(watches), answer_throws_(answer_throws), gone_(io, asio::steady_timer::time_point::max()) {}

  bool watch_gone() override { return watches_; }
  awaitable<void> gone() override { co_await gone_.async_wait(async::as_result); }
  awaitable<void> answer(Exchanged done) override {
    if (answer_throws_) throw std::runtime_error("client write failed");
    answered_status = done.response.status;
    co_return;
  }
  void fail() override { ++failed; }

  void leave_soon() {
    asio::post(io_, [this] {
      if (watches_) cancel.emit(asio::cancellation_type::terminal);
      else gone_.cancel();
    });
  }

  asio::cancellation_signal cancel;
  unsigned answered_status = 0;
  int failed = 0;

 private:
  asio::io_context& io_;
  bool watches_;
  bool answer_throws_;
  asio::steady_timer gone_;
};

awaitable<Exchanged> work(Work w, FakeSide& side, bool& cancelled) {
  if (w == Work::throws) throw std::runtime_error("hook failed");
  if (w == Work::cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  if (w == Work::client_leaves) {
    side.leave_soon();
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    try {
      co_await forever.async_wait(async::use_awaitable);
    } catch (const boost::system::system_error&) {
      cancelled = true;
      throw;
    }
  }
  co_return Exchanged{.response = plain_response(204, "")};
}

TEST(AnswerRequest, AnswersOnceOrFailsOnEitherKindOfWatch) {
  struct Case {
    const char* name;
    Work work;
    bool answered;
  };
  const Case cases[] = {
      {"answers", Work::answers, true},
      {"work throws", Work::throws, false},
      {"work cancelled", Work::cancelled, false},
      {"answer throws", Work::answer_throws, false},
      {"client leaves during the work", Work::client_leaves, false},
  };
  for (const auto& c : cases) {
    for (bool watches : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (watches ? ", own watch" : ", raced watch"));
      asio::io_context io;
      FakeSide side(io, watches, c.work == Work::answer_throws);
      bool cancelled = false, done = false;
      auto run = [&]() -> awaitable<void> { co_await answer_request(side, work(c.work, side, cancelled)); };
      asio::co_spawn(io, run(), asio::bind_cancellation_slot(side.cancel.slot(), [&](std::exception_ptr e) {
                       EXPECT_FALSE(e) << "a failure escaped";
                       done = true;
                     }));
      io.run_for(std::chrono::seconds(10));
      ASSERT_TRUE(done) << "the request was left waiting";
      EXPECT_EQ(side.answered_status, c.answered ? 204u : 0u);
      EXPECT_EQ(side.failed > 0, !c.answered);
      EXPECT_EQ(cancelled, c.work == Work::client_leaves);
    }
  }
}

}  // namespace
}  // namespace kelvo::intercept
