// The tee over a scripted body: frames pass in order (trailers too), data is stored, and only
// the response side completes its flow, once, whichever way the body ends; also when the body
// tells its size, so that its last chunk is stored together with the end.
#include <gtest/gtest.h>

#include <deque>

#include "proxy/body_tee.h"

namespace kelvo::proxy {
namespace {

using intercept::Body;
using intercept::Frame;

class Scripted final : public intercept::BodySource {
 public:
  Scripted(std::deque<Frame> frames, bool sized) : frames_(std::move(frames)), sized_(sized) {}
  intercept::awaitable<Frame> next() override {
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    co_return f;
  }
  std::optional<std::uint64_t> exact_size() const override {
    if (!sized_) return std::nullopt;
    std::uint64_t n = 0;
    for (const auto& f : frames_) n += f.data.size();
    return n;
  }

 private:
  std::deque<Frame> frames_;
  bool sized_;
};

// How the scripted body ends: its end, a failure, or a read cancelled by a reader that is
// dropping the body (what a cancelled wire read yields).
enum class Ending { end, error, cancelled };

std::deque<Frame> script(Ending ending) {
  std::deque<Frame> f;
  f.push_back(Frame::make_data("abc"));
  intercept::Headers t;
  t.append("grpc-status", "0");
  f.push_back(Frame::make_trailers(t));
  const boost::system::error_code aborted = async::asio::error::operation_aborted;
  switch (ending) {
    case Ending::end: f.push_back(Frame::make_end()); break;
    case Ending::error: f.push_back(Frame::make_error(intercept::Error("reset"))); break;
    case Ending::cancelled: f.push_back(Frame::make_error(intercept::Error(std::error_code(aborted)))); break;
  }
  return f;
}

struct Run {
  std::vector<Frame::Kind> kinds;
  const flows::Flow* flow = nullptr;
};

Run run(const std::shared_ptr<TrafficState>& state, bool is_response, Ending ending, bool sized, std::size_t read_frames) {
  async::asio::io_context io;
  std::uint64_t id = 0;
  {
    auto store = state->flow_store.lock();
    id = store->begin(flows::FlowMeta{"127.0.0.1:1", "GET", "http", "h", "/", "HTTP/1.1", std::nullopt}, {}).flow_id;
    store->set_response(id, 200, "HTTP/1.1", {});
  }
  Run r;
  auto body = std::make_shared<Body>(
      tee_body(Body::from_source(std::make_unique<Scripted>(script(ending), sized)), state, id, is_response,
               io.get_executor()));
  async::asio::co_spawn(
      io,
      [&r, body, read_frames]() -> intercept::awaitable<void> {
        for (std::size_t i = 0; i < read_frames; ++i) {
          auto frame = co_await body->next();
          r.kinds.push_back(frame.kind);
        }
      },
      async::asio::detached);
  io.run();
  body.reset();  // drops an unfinished tee
  io.restart();
  io.run();
  r.flow = state->flow_store.lock()->detail(id);
  return r;
}

TEST(Tee, EndsByEveryRoute) {
  using K = Frame::Kind;
  struct Case {
    const char* name;
    bool is_response;
    Ending ending;
    bool sized;
    std::size_t read;
    std::vector<K> kinds;
    bool completed;
    std::optional<std::string> code;
  };
  std::vector<Case> cases = {
      {"response end", true, Ending::end, false, 3, {K::data, K::trailers, K::end}, true, std::nullopt},
      {"response error", true, Ending::error, false, 3, {K::data, K::trailers, K::error}, true, "stream_error"},
      {"response read cancelled", true, Ending::cancelled, false, 3, {K::data, K::trailers, K::error}, true, "aborted"},
      {"response dropped", true, Ending::end, false, 1, {K::data}, true, "aborted"},
      {"sized response end", true, Ending::end, true, 3, {K::data, K::trailers, K::end}, true, std::nullopt},
      {"sized response error", true, Ending::error, true, 3, {K::data, K::trailers, K::error}, true, "stream_error"},
      {"sized response dropped", true, Ending::end, true, 1, {K::data}, true, "aborted"},
      {"request end", false, Ending::end, false, 3, {K::data, K::trailers, K::end}, false, std::nullopt},
      {"request dropped", false, Ending::end, false, 1, {K::data}, false, std::nullopt},
      {"sized request dropped", false, Ending::end, true, 1, {K::data}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto state = std::make_shared<TrafficState>();
    auto r = run(state, c.is_response, c.ending, c.sized, c.read);
    EXPECT_EQ(r.kinds, c.kinds) << c.name;
    ASSERT_NE(r.flow, nullptr) << c.name;
    EXPECT_EQ(r.flow->completed, c.completed) << c.name;
    EXPECT_EQ((c.is_response ? r.flow->resp_body : r.flow->req_body).data, "abc") << c.name;
    EXPECT_EQ(r.flow->error ? std::optional<std::string>(r.flow->error->code) : std::nullopt, c.code) << c.name;
    if (c.code == "aborted") {
      EXPECT_EQ(r.flow->error->message, "connection closed before body finished") << c.name;
    }
  }
}

// Several chunks, the body over the per-side cap: chunks after the cap are counted, not kept,
// whether the last one waits for the end (sized) or not.
TEST(Tee, KeepsUpToTheCapAndCountsTheRest) {
  constexpr std::size_t kChunk = kBodyCapBytes / 2 + 1;
  for (bool sized : {false, true}) {
    auto state = std::make_shared<TrafficState>();
    std::uint64_t id = 0;
    {
      auto store = state->flow_store.lock();
      id = store->begin(flows::FlowMeta{"127.0.0.1:1", "GET", "http", "h", "/", "HTTP/1.1", std::nullopt}, {}).flow_id;
    }
    std::deque<Frame> frames;
    for (char c : {'a', 'b', 'c'}) frames.push_back(Frame::make_data(std::string(kChunk, c)));
    frames.push_back(Frame::make_end());
    async::asio::io_context io;
    auto body = std::make_shared<Body>(
        tee_body(Body::from_source(std::make_unique<Scripted>(std::move(frames), sized)), state, id, true,
                 io.get_executor()));
    std::string passed;
    async::asio::co_spawn(
        io,
        [&passed, body]() -> intercept::awaitable<void> {
          for (;;) {
            auto frame = co_await body->next();
            if (!frame.is_data()) break;
            passed += frame.data;
          }
        },
        async::asio::detached);
    io.run();
    const flows::Flow* f = state->flow_store.lock()->detail(id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(passed.size(), 3 * kChunk) << sized;
    EXPECT_TRUE(f->completed) << sized;
    EXPECT_EQ(f->resp_body.total, 3 * kChunk) << sized;
    EXPECT_TRUE(f->resp_body.truncated) << sized;
    ASSERT_EQ(f->resp_body.data.size(), kBodyCapBytes) << sized;
    EXPECT_EQ(f->resp_body.data, passed.substr(0, kBodyCapBytes)) << sized;
  }
}

}  // namespace
}  // namespace kelvo::proxy
