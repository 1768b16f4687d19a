#include "body/collect.h"

#include <gtest/gtest.h>

#include "intercept/testing/decode_test_util.h"
#include "async/asio.h"

namespace kelvo::body {
namespace {

using intercept::Body;
using intercept::Frame;
using intercept::test::drain;
using intercept::test::run;
using intercept::test::scripted_body;
namespace asio = async::asio;
using async::awaitable;

Frame data(std::string s) { return Frame::make_data(std::move(s)); }
Frame trailers() {
  intercept::Headers h;
  h.append("x-t", "1");
  return Frame::make_trailers(std::move(h));
}
Frame error() { return Frame::make_error(intercept::Error("reset by peer")); }

struct Outcome {
  std::string kind;
  std::string bytes;      // the collected bytes or prefix
  std::string rest;       // data of the rest, for Capped and TimedOut
  std::string rest_last;  // "end" or "error"
  bool rest_trailers = false;
  std::string error{};  // the body's error, for Failed
};

awaitable<Outcome> describe(CollectResult r) {
  Outcome o;
  Body rest;
  if (auto* c = std::get_if<Complete>(&r)) o = {"complete", std::move(c->bytes), "", ""};
  if (auto* f = std::get_if<Failed>(&r)) o = {"failed", std::move(f->bytes), "", "", false, f->error.message()};
  if (auto* c = std::get_if<Capped>(&r)) o = {"capped", std::move(c->prefix), "", ""}, rest = std::move(c->rest);
  if (auto* t = std::get_if<TimedOut>(&r)) o = {"timed_out", std::move(t->prefix), "", ""}, rest = std::move(t->rest);
  if (o.kind == "capped" || o.kind == "timed_out") {
    auto d = co_await drain(std::move(rest));
    o.rest = d.data;
    for (const auto& f : d.frames) o.rest_trailers |= f.is_trailers();
    o.rest_last = d.frames.back().is_error() ? "error" : "end";
  }
  co_return o;
}

TEST(Collect, CapTable) {
  struct Case {
    const char* name;
    std::size_t cap;
    std::vector<Frame> frames;
    Outcome want;
  };
  std::vector<Case> cases;
  cases.push_back({"exactly the cap", 10, {data("0123456789")}, {"complete", "0123456789", "", ""}});
  cases.push_back({"one over in one chunk", 10, {data("0123456789a")}, {"capped", "0123456789a", "", "end"}});
  cases.push_back({"crossing chunk is split", 10, {data("012345"), data("6789ab")}, {"capped", "0123456789a", "b", "end"}});
  cases.push_back({"rest keeps later chunks, drops trailers", 10,
                   {data("0123"), data("4567"), data("89ab"), data("cd"), trailers()},
                   {"capped", "0123456789a", "bcd", "end"}});
  cases.push_back({"rest passes the error on", 10, {data("012345"), data("6789ab"), error()},
                   {"capped", "0123456789a", "b", "error"}});
  cases.push_back({"trailers are dropped", 10, {data("01234"), trailers(), data("56789")}, {"complete", "0123456789", "", ""}});
  cases.push_back({"error keeps the bytes before it", 10, {data("01234"), error()}, {"failed", "01234", "", ""}});
  cases.push_back({"error at once", 10, {error()}, {"failed", "", "", ""}});
  cases.push_back({"empty body", 10, {}, {"complete", "", "", ""}});
  cases.push_back({"cap zero", 0, {data("xy")}, {"capped", "x", "y", "end"}});
  for (auto& c : cases) {
    Outcome got = run([&]() -> awaitable<Outcome> {
      auto collected = co_await collect_capped(scripted_body(std::move(c.frames)), c.cap);
      co_return co_await describe(std::move(collected));
    });
    EXPECT_EQ(got.kind, c.want.kind) << c.name;
    EXPECT_EQ(got.bytes, c.want.bytes) << c.name;
    EXPECT_EQ(got.rest, c.want.rest) << c.name;
    EXPECT_EQ(got.rest_last, c.want.rest_last) << c.name;
    EXPECT_FALSE(got.rest_trailers) << c.name << ": the rest after a cap drops trailers";
    EXPECT_EQ(got.error, c.want.kind == "failed" ? "reset by peer" : "") << c.name;
  }
}

// A body fed by the test through a channel, so it can stall; `ready` frames come first,
// without waiting.
struct Feed {
  explicit Feed(const async::Executor& ex) : chan(std::make_shared<async::Channel<Frame>>(ex, 16)) {}
  std::shared_ptr<async::Channel<Frame>> chan;
  void send(Frame f) { ASSERT_TRUE(chan->try_send(async::error_code{}, std::move(f))); }
  Body body(std::vector<Frame> ready = {}) {
    struct Source : intercept::BodySource {
      std::shared_ptr<async::Channel<Frame>> chan;
      std::vector<Frame> ready;
      awaitable<Frame> next() override {
        if (!ready.empty()) {
          Frame f = std::move(ready.front());
          ready.erase(ready.begin());
          co_return f;
        }
        auto [ec, f] = co_await chan->async_receive(async::as_result);
        co_return ec ? Frame::make_end() : std::move(f);
      }
    };
    auto s = std::make_unique<Source>();
    s->chan = chan;
    s->ready = std::move(ready);
    return Body::from_source(std::move(s));
  }
};

TEST(Collect, DeadlineWhileIdleKeepsTheUntouchedRest) {
  Outcome got = run([&]() -> awaitable<Outcome> {
    Feed feed(co_await asio::this_coro::executor);
    std::vector<Frame> ready;
    ready.push_back(data("abc"));
    auto r = co_await collect_capped_deadline(feed.body(std::move(ready)), 100,
                                              std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    EXPECT_TRUE(std::holds_alternative<TimedOut>(r));
    // What arrives after the deadline still belongs to the rest.
    feed.send(data("def"));
    feed.send(trailers());
    feed.send(data("g"));
    feed.send(Frame::make_end());
    co_return co_await describe(std::move(r));
  });
  EXPECT_EQ(got.kind, "timed_out");
  EXPECT_EQ(got.bytes, "abc");
  EXPECT_EQ(got.rest, "defg");
  EXPECT_EQ(got.rest_last, "end");
  EXPECT_TRUE(got.rest_trailers) << "the rest after a deadline is the body untouched";
}

TEST(Collect, WithoutDeadlineASlowBodyIsWaitedFor) {
  Outcome got = run([&]() -> awaitable<Outcome> {
    auto ex = co_await asio::this_coro::executor;
    Feed feed(ex);
    feed.send(data("abc"));
    asio::co_spawn(ex, [&feed, ex]() -> awaitable<void> {
      asio::steady_timer t(ex, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
      feed.send(data("def"));
      feed.send(Frame::make_end());
    }, asio::detached);
    auto collected = co_await collect_capped(feed.body(), 100);
    co_return co_await describe(std::move(collected));
  });
  EXPECT_EQ(got.kind, "complete");
  EXPECT_EQ(got.bytes, "abcdef");
}

TEST(Collect, DeadlineThatDoesNotFireChangesNothing) {
  Outcome got = run([&]() -> awaitable<Outcome> {
    std::vector<Frame> frames;
    frames.push_back(data("ab"));
    frames.push_back(data("cd"));
    auto r = co_await collect_capped_deadline(scripted_body(std::move(frames)), 100,
                                              std::chrono::steady_clock::now() + std::chrono::hours(1));
    co_return co_await describe(std::move(r));
  });
  EXPECT_EQ(got.kind, "complete");
  EXPECT_EQ(got.bytes, "abcd");
}

TEST(Collect, PrefixThenRestReproducesTheBody) {
  std::string whole;
  std::vector<Frame> frames;
  for (int i = 0; i < 50; ++i) {
    std::string piece(97 + i, char('a' + i % 26));
    whole += piece;
    frames.push_back(data(piece));
  }
  std::string again = run([&]() -> awaitable<std::string> {
    auto r = co_await collect_capped(scripted_body(std::move(frames)), 1000);
    auto& c = std::get<Capped>(r);
    EXPECT_EQ(c.prefix.size(), 1001u);
    auto drained = co_await drain(Body::prefix_then(std::move(c.prefix), std::move(c.rest)));
    co_return std::move(drained.data);
  });
  EXPECT_TRUE(again == whole);
}

}  // namespace
}  // namespace kelvo::body
