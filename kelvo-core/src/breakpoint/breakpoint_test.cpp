#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "breakpoint/breakpoint.h"
#include "log/log.h"

namespace kelvo::breakpoint {
namespace {

using namespace std::chrono_literals;
using Kind = ResumeAction::Kind;

// Runs the waits of the held flows on one io_context.
struct Waits {
  async::asio::io_context io;
  std::vector<ResumeSlot::Waited> results;

  void wait_all(std::vector<Hold>& holds, std::chrono::milliseconds limit = 5s) {
    results.assign(holds.size(), {});
    for (std::size_t i = 0; i < holds.size(); ++i) {
      async::asio::co_spawn(
          io,
          [&, i]() -> async::awaitable<void> { results[i] = co_await holds[i].answer.recv_for(limit); },
          async::asio::detached);
    }
    io.run();
    io.restart();
  }
};

struct Lines {
  std::vector<std::string> got;
  bool open = true;
  LeaseSender sender() {
    return [this](std::string l) {
      if (!open) return false;
      got.push_back(std::move(l));
      return true;
    };
  }
};

TEST(Coordinator, NoLeaseNoHoldAndTokensFromZero) {
  BreakpointCoordinator c;
  EXPECT_FALSE(c.try_hold());
  EXPECT_FALSE(c.send_to_lease("x"));
  Lines lines;
  c.acquire(1, lines.sender());
  EXPECT_EQ(c.holder(), 1u);
  EXPECT_EQ(c.try_hold()->token, 0u);
  EXPECT_EQ(c.try_hold()->token, 1u);
  EXPECT_TRUE(c.send_to_lease("hit"));
  EXPECT_EQ(lines.got, std::vector<std::string>{"hit"});
  lines.open = false;
  EXPECT_FALSE(c.send_to_lease("lost"));
}

TEST(Coordinator, AnswerGivenBeforeTheWaitIsKept) {
  BreakpointCoordinator c;
  Lines lines;
  c.acquire(1, lines.sender());
  std::vector<Hold> holds;
  holds.push_back(std::move(*c.try_hold()));
  BreakpointEdit edit;
  edit.status = 201;
  EXPECT_TRUE(c.resume(0, ResumeAction::resume(edit)));
  EXPECT_FALSE(c.resume(0, ResumeAction::abort()));
  Waits w;
  w.wait_all(holds);
  ASSERT_TRUE(w.results[0].value);
  EXPECT_EQ(w.results[0].value->kind, Kind::Continue);
  EXPECT_EQ(w.results[0].value->edited->status, 201);
}

TEST(Coordinator, TakeoverAnswersLeaseLostAndLogs) {
  std::ostringstream log_text;
  auto logger = log::get("kelvo_core::breakpoint");
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  logger->sinks().push_back(sink);

  BreakpointCoordinator c;
  Lines one, two;
  c.acquire(1, one.sender());
  std::vector<Hold> holds;
  holds.push_back(std::move(*c.try_hold()));
  holds.push_back(std::move(*c.try_hold()));
  c.acquire(1, one.sender());  // the same connection again keeps its holds
  EXPECT_EQ(log_text.str(), "");
  c.acquire(2, two.sender());
  logger->sinks().pop_back();
  EXPECT_NE(log_text.str().find("breakpoint lease taken over by conn 2"), std::string::npos);
  EXPECT_FALSE(c.resume(0, ResumeAction::abort()));
  EXPECT_FALSE(c.resume(1, ResumeAction::abort()));
  Waits w;
  w.wait_all(holds);
  for (const auto& r : w.results) {
    ASSERT_TRUE(r.value);
    EXPECT_EQ(r.value->kind, Kind::LeaseLost);
  }
  EXPECT_EQ(c.try_hold()->token, 2u);
}

TEST(Coordinator, SameConnectionReacquireKeepsHoldsResumable) {
  BreakpointCoordinator c;
  Lines one;
  c.acquire(1, one.sender());
  std::vector<Hold> holds;
  holds.push_back(std::move(*c.try_hold()));
  c.acquire(1, one.sender());
  EXPECT_TRUE(c.resume(0, ResumeAction::abort()));
  Waits w;
  w.wait_all(holds);
  EXPECT_EQ(w.results[0].value->kind, Kind::Abort);
}

TEST(Coordinator, ReleaseOnlyByTheHolder) {
  BreakpointCoordinator c;
  Lines one;
  c.acquire(1, one.sender());
  std::vector<Hold> holds;
  holds.push_back(std::move(*c.try_hold()));
  c.release(2);
  EXPECT_EQ(c.holder(), 1u);
  c.release(1);
  EXPECT_FALSE(c.holder());
  EXPECT_FALSE(c.try_hold());
  Waits w;
  w.wait_all(holds);
  EXPECT_EQ(w.results[0].value->kind, Kind::LeaseLost);
}

TEST(Coordinator, TimedOutHoldIsAbandoned) {
  BreakpointCoordinator c;
  Lines one;
  c.acquire(1, one.sender());
  std::vector<Hold> holds;
  holds.push_back(std::move(*c.try_hold()));
  {
    PendingGuard guard(c, 0);
    Waits w;
    w.wait_all(holds, 1ms);
    EXPECT_TRUE(w.results[0].timed_out);
    EXPECT_FALSE(w.results[0].value);
  }
  EXPECT_FALSE(c.resume(0, ResumeAction::abort()));
}

TEST(Coordinator, AbandonClosesTheWaiterAndGoneWaiterRefusesResume) {
  BreakpointCoordinator c;
  Lines one;
  c.acquire(1, one.sender());
  std::vector<Hold> holds;
  holds.push_back(std::move(*c.try_hold()));
  c.abandon(0);
  c.abandon(0);
  Waits w;
  w.wait_all(holds);
  EXPECT_FALSE(w.results[0].value);
  EXPECT_FALSE(w.results[0].timed_out);

  { auto gone = c.try_hold(); }  // token 1: its waiter is dropped
  EXPECT_FALSE(c.resume(1, ResumeAction::abort()));
}

struct EditCase {
  const char* name;
  const char* json;
  const char* error;
};
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class EditReading : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditReading, Errors) {
  auto r = breakpoint_edit_reader().read(nlohmann::json::parse(GetParam().json));
  EXPECT_EQ(r ? "" : r.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EditReading,
    ::testing::Values(EditCase{"StatusAndUnrelatedKey", R"({"status":201,"other":1})", ""},
                      EditCase{"StatusTooBig", R"({"status":70000})", "invalid value: integer `70000`, expected u16"},
                      EditCase{"StatusAsText", R"({"status":"201"})", "invalid type: string \"201\", expected u16"},
                      EditCase{"SixElements", R"([null,null,null,null,null,null])",
                               "invalid length 6, expected fewer elements in array"},
                      EditCase{"HeaderPairTooShort", R"({"headers":[["a"]]})",
                               "invalid length 1, expected a tuple of size 2"},
                      EditCase{"NotARecord", R"(true)", "invalid type: boolean `true`, expected struct BreakpointEdit"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EditReading, PositionalForm) {
  auto r = breakpoint_edit_reader().read(nlohmann::json::parse(R"([null,"aGk="])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body_b64, "aGk=");
  EXPECT_FALSE(r->headers);
  EXPECT_FALSE(r->status);
  EXPECT_FALSE(r->method);
  EXPECT_FALSE(r->url);
}

}  // namespace
}  // namespace kelvo::breakpoint
