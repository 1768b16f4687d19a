// The completion a recorder owns: an exchange dropped before its answer completes its flow with
// the record of a dropped body; one that failed keeps its own record; once the answer's body is
// teed, the recorder's end does nothing and the tee completes the flow when that body ends or
// is dropped, also when the recorder (and all its copies) went first. Exactly one
// "flow.completed" each time.
#include <gtest/gtest.h>

#include "proxy/recorder.h"

namespace kelvo::proxy {
namespace {

using intercept::Body;

enum class Step { nothing, fail, body_read, body_dropped };

struct Outcome {
  bool completed = false;
  std::optional<protocol::FlowError> error;
  int lines = 0;  // "flow.completed" on the bus
};

Outcome run(Step step) {
  auto state = std::make_shared<TrafficState>();
  auto bus = state->event_bus.subscribe();
  async::asio::io_context io;
  std::uint64_t id = 0;
  std::optional<intercept::Response> answer;
  {
    Recorder rec(state, io.get_executor());
    id = rec.begin(flows::FlowMeta{"127.0.0.1:1", "GET", "http", "h", "/", "HTTP/1.1", std::nullopt}, {});
    Recorder copy = rec;  // the framework's handler copies share the flow's end
    if (step == Step::fail) copy.fail(protocol::FlowError{"upstream_error", "refused"});
    if (step == Step::body_read || step == Step::body_dropped) {
      intercept::Response resp;
      resp.status = 200;
      resp.body = Body::full("abc");
      answer = copy.record_response(std::move(resp));
    }
  }
  if (step == Step::body_read) {
    async::asio::co_spawn(
        io,
        [&]() -> intercept::awaitable<void> {
          while (!(co_await answer->body.next()).is_last()) {
          }
        },
        async::asio::detached);
    io.run();
  }
  answer.reset();
  io.restart();
  io.run();

  Outcome out;
  for (auto r = bus.try_recv(); r.value; r = bus.try_recv())
    if (r.value->find("\"flow.completed\"") != std::string::npos) ++out.lines;
  auto store = state->flow_store.lock();
  const flows::Flow* f = store->detail(id);
  out.completed = f && f->completed;
  if (f) out.error = f->error;
  return out;
}

TEST(Recorder, EveryBegunFlowCompletesOnce) {
  const protocol::FlowError dropped{"aborted", "connection closed before body finished"};
  struct Case {
    const char* name;
    Step step;
    std::optional<protocol::FlowError> error;
  };
  const std::vector<Case> cases = {
      {"dropped before an answer", Step::nothing, dropped},
      {"failed", Step::fail, protocol::FlowError{"upstream_error", "refused"}},
      {"answer read to its end", Step::body_read, std::nullopt},
      {"answer dropped", Step::body_dropped, dropped},
  };
  for (const auto& c : cases) {
    auto out = run(c.step);
    EXPECT_TRUE(out.completed) << c.name;
    EXPECT_EQ(out.lines, 1) << c.name;
    EXPECT_EQ(out.error.has_value(), c.error.has_value()) << c.name;
    if (out.error && c.error) {
      EXPECT_EQ(out.error->code, c.error->code) << c.name;
      EXPECT_EQ(out.error->message, c.error->message) << c.name;
    }
  }
}

// The request body is recorded as it is read; a request without one keeps a body that is known
// to be over (the framework then needs to read nothing).
TEST(Recorder, RequestBodyIsTeedOnlyWhenThereIsOne) {
  for (const std::string bytes : {"", "xyz"}) {
    auto state = std::make_shared<TrafficState>();
    async::asio::io_context io;
    Recorder rec(state, io.get_executor());
    const auto id = rec.begin(flows::FlowMeta{"127.0.0.1:1", "POST", "http", "h", "/", "HTTP/1.1", std::nullopt}, {});
    Body body = rec.tee_request(bytes.empty() ? Body::empty() : Body::full(bytes));
    EXPECT_EQ(body.is_end(), bytes.empty());
    async::asio::co_spawn(
        io,
        [&]() -> intercept::awaitable<void> {
          while (!(co_await body.next()).is_last()) {
          }
        },
        async::asio::detached);
    io.run();
    auto store = state->flow_store.lock();
    ASSERT_NE(store->detail(id), nullptr);
    EXPECT_EQ(store->detail(id)->req_body.data, bytes);
    EXPECT_EQ(store->detail(id)->req_body.total, bytes.size());
  }
}

}  // namespace
}  // namespace kelvo::proxy
