#include "intercept/body.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <boost/asio/thread_pool.hpp>

namespace kelvo::intercept {
namespace {
namespace asio = async::asio;

template <class F>
auto run_body(F f) {
  asio::io_context io;
  std::optional<decltype(f().await_resume())> out;
  asio::co_spawn(io, f(), [&](std::exception_ptr e, auto v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

// Reads a body to its last frame: data joined, and the kinds of frames in order.
awaitable<std::pair<std::string, std::string>> drain_kinds(Body b) {
  std::string data, kinds;
  for (;;) {
    Frame f = co_await b.next();
    kinds += f.is_data() ? 'd' : f.is_trailers() ? 't' : f.is_error() ? 'e' : '.';
    if (f.is_data()) data += f.data;
    if (f.is_last()) break;
  }
  co_return std::pair{data, kinds};
}

// A source yielding the given frames, after a pause each when `delay` is set.
class Script : public BodySource {
 public:
  Script(std::vector<Frame> frames, std::chrono::milliseconds delay = {}) : frames_(std::move(frames)), delay_(delay) {}
  awaitable<Frame> next() override {
    if (delay_.count()) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay_);
      co_await t.async_wait(async::use_awaitable);
    }
    if (i_ == frames_.size()) co_return Frame::make_end();
    co_return frames_[i_++];
  }

 private:
  std::vector<Frame> frames_;
  std::size_t i_ = 0;
  std::chrono::milliseconds delay_;
};

Headers trailer() {
  Headers h;
  h.append("x-t", "1");
  return h;
}

TEST(Body, ConstructorsYieldTheirFrames) {
  EXPECT_EQ(run_body([] { return drain_kinds(Body()); }), (std::pair<std::string, std::string>{"", "."}));
  EXPECT_EQ(run_body([] { return drain_kinds(Body::full("")); }).second, ".");
  EXPECT_EQ(run_body([] { return drain_kinds(Body::full("abc")); }), (std::pair<std::string, std::string>{"abc", "d."}));
  auto rest = [] {
    return Body::from_source(std::make_unique<Script>(
        std::vector<Frame>{Frame::make_data("b"), Frame::make_trailers(trailer()), Frame::make_data("c")}));
  };
  // Trailers of the rest are dropped by prefix-then-rest.
  EXPECT_EQ(run_body([&] { return drain_kinds(Body::prefix_then("a", rest())); }), (std::pair<std::string, std::string>{"abc", "ddd."}));
  auto failing = [] {
    return Body::from_source(std::make_unique<Script>(
        std::vector<Frame>{Frame::make_data("x"), Frame::make_error(Error("boom")), Frame::make_data("never")}));
  };
  EXPECT_EQ(run_body([&] { return drain_kinds(failing()); }), (std::pair<std::string, std::string>{"x", "de"}));
  EXPECT_TRUE(Body().is_end());
  EXPECT_EQ(Body::full("abcd").exact_size(), 4u);
}

TEST(Body, AfterTheLastFrameOnlyEndsCome) {
  auto frames = run_body([]() -> awaitable<std::string> {
    Body b = Body::from_source(std::make_unique<Script>(std::vector<Frame>{Frame::make_error(Error("e"))}));
    std::string kinds;
    for (int i = 0; i < 3; ++i) {
      Frame f = co_await b.next();  // named: GCC 12 mishandles temporaries of co_await
      kinds += f.is_error() ? 'e' : '.';
    }
    co_return kinds;
  });
  EXPECT_EQ(frames, "e..");
}

TEST(Body, FileIsReadInPiecesOf4096) {
  auto path = std::filesystem::temp_directory_path() / "intercept_body_test.bin";
  std::string content(10000, 'z');
  std::ofstream(path, std::ios::binary) << content;
  asio::thread_pool pool(1);
  auto sizes = run_body([&]() -> awaitable<std::vector<std::size_t>> {
    Body b = Body::file(path.string(), pool);
    std::vector<std::size_t> out;
    for (;;) {
      Frame f = co_await b.next();
      if (f.is_last()) break;
      out.push_back(f.data.size());
    }
    co_return out;
  });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
  auto missing = run_body([&] { return drain_kinds(Body::file("/nonexistent/intercept", pool)); });
  EXPECT_EQ(missing.second, "e");
  std::filesystem::remove(path);
}

struct Watch : BodyObserver {
  std::string seen;
  int dropped = 0;
  void on_frame(const Frame& f) override { seen += f.is_data() ? f.data : f.is_last() ? "|" : "t"; }
  void on_dropped() override { ++dropped; }
};

TEST(Body, ObserverSeesEveryFrameAndAnUnfinishedDrop) {
  auto w = std::make_shared<Watch>();
  run_body([&] { return drain_kinds(Body::observed(Body::full("ab"), w)); });
  EXPECT_EQ(w->seen, "ab|");
  EXPECT_EQ(w->dropped, 0);

  auto w2 = std::make_shared<Watch>();
  run_body([&]() -> awaitable<int> {
    Body b = Body::observed(Body::prefix_then("a", Body::full("b")), w2);
    co_await b.next();
    co_return 0;
  });
  EXPECT_EQ(w2->seen, "a");
  EXPECT_EQ(w2->dropped, 1);
}

TEST(Body, DeadlineLosesNothing) {
  auto got = run_body([]() -> awaitable<std::string> {
    Body b = Body::from_source(std::make_unique<Script>(std::vector<Frame>{Frame::make_data("slow")},
                                                        std::chrono::milliseconds(50)));
    std::string out;
    auto first = co_await b.next_before(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
    out += first ? "frame;" : "timeout;";
    Frame f = co_await b.next();
    out += f.data;
    Frame last = co_await b.next();
    out += last.is_end() ? ";end" : ";more";
    co_return out;
  });
  EXPECT_EQ(got, "timeout;slow;end");
}

}  // namespace
}  // namespace kelvo::intercept
