#include "mcp/core_link.h"

#include <gtest/gtest.h>

#include "mcp/tools/error_texts.h"
#include "fake_core.h"

namespace kelvo::mcp {
namespace {

using namespace std::chrono_literals;
using testing::FakeAction;
using testing::FakeCore;
using testing::FakeRequest;
using testing::error_line;
using testing::reply_line;
using testing::run_on;
using Kind = CoreLinkError::Kind;

// Short limits; the call deadline is shorter than two reply-line waits, as in production.
CoreLinkLimits short_limits() {
  CoreLinkLimits l;
  l.connect = 1000ms;
  l.write = 1000ms;
  l.reply_line = 300ms;
  l.evaluate_reply_line = 1500ms;
  l.call = 500ms;
  return l;
}

struct Bridge {
  explicit Bridge(const std::string& path, CoreLinkLimits limits = short_limits())
      : up(io.get_executor(), path, limits) {}
  std::optional<CoreLinkError> connect() { return run_on(io, up.connect()); }
  CallResult call(std::string_view method, const Json& params = nullptr) {
    return run_on(io, up.call(method, params));
  }
  async::asio::io_context io;
  CoreLink up;
};

FakeAction answer(const FakeRequest& r, const Json& result) { return {{reply_line(r.id(), result)}}; }

TEST(CoreLinkPath, FromEnvironment) {
  const std::string rest = "Library/Application Support/Kelvo/run/core.sock";
  EXPECT_EQ(core_link::socket_path_from("rel/core.sock", "/home/a"), "rel/core.sock");
  EXPECT_EQ(core_link::socket_path_from("", "/home/a"), "");
  EXPECT_EQ(core_link::socket_path_from("\xff\xfe", "/home/a"), "/home/a/" + rest);
  EXPECT_EQ(core_link::socket_path_from(nullptr, "/home/a/"), "/home/a/" + rest);
  EXPECT_EQ(core_link::socket_path_from(nullptr, nullptr), rest);
  EXPECT_EQ(core_link::socket_path_from(nullptr, ""), rest);
}

TEST(CoreLink, HelloAsMcpThenRequestsWithGrowingIds) {
  FakeCore core([](const FakeRequest& r) { return answer(r, {{"ok", true}}); });
  Bridge b(core.path());
  ASSERT_FALSE(b.connect());
  EXPECT_TRUE(b.up.connected());
  CallResult r = b.call("mcp.status");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, (Json{{"ok", true}}));
  r = b.call("flow.list", Json::object());
  ASSERT_TRUE(r.ok());
  auto reqs = core.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].line, R"({"id":1,"method":"hello","params":{"clientKind":"mcp","protocolVersion":1}})");
  EXPECT_EQ(reqs[1].line, R"({"id":2,"method":"mcp.status"})");  // null params are left out
  EXPECT_EQ(reqs[2].line, R"({"id":3,"method":"flow.list","params":{}})");
  EXPECT_EQ(core.accepted(), 1);  // the connection is reused
}

TEST(CoreLink, NoServiceIsNotRunningWithoutUsingIds) {
  Bridge b("/tmp/kmcp-no-such-dir/core.sock");
  auto err = b.connect();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, Kind::NotRunning);
  CallResult r = b.call("mcp.status");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->kind, Kind::NotRunning);
  EXPECT_EQ(b.up.next_id(), 1u);
  Bridge empty("");
  EXPECT_EQ(empty.call("mcp.status").error->kind, Kind::NotRunning);
}

TEST(CoreLink, HelloAnswersThatAreRefused) {
  struct Case {
    const char* name;
    std::string reply;  // for id 1
    Kind kind;
  };
  const Case cases[] = {
      {"app client", R"({"id":1,"result":{"protocolVersion":1,"status":{}}})", Kind::ProtocolMismatch},
      {"version 2", R"({"id":1,"result":{"acceptedClientKind":"mcp","protocolVersion":2}})", Kind::ProtocolMismatch},
      {"version 1.0", R"({"id":1,"result":{"acceptedClientKind":"mcp","protocolVersion":1.0}})", Kind::ProtocolMismatch},
      {"version text", R"({"id":1,"result":{"acceptedClientKind":"mcp","protocolVersion":"1"}})", Kind::ProtocolMismatch},
      {"version_mismatch", error_line(1, "version_mismatch", "core speaks v1, shell sent v1"), Kind::ProtocolMismatch},
      {"other error", error_line(1, "bad_params", "nope"), Kind::Remote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCore core([&](const FakeRequest&) { return FakeAction{{c.reply}}; }, true);
    Bridge b(core.path());
    auto err = b.connect();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, c.kind);
    EXPECT_FALSE(b.up.connected());
  }
}

TEST(CoreLink, SilentHelloIsTransportAndClosed) {
  FakeCore core([](const FakeRequest&) { return FakeAction{}; }, true);
  Bridge b(core.path());
  auto err = b.connect();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, Kind::Transport);
  EXPECT_EQ(err->message, "read timeout");
  EXPECT_FALSE(b.up.connected());
}

TEST(CoreLink, ReplyShapes) {
  struct Case {
    const char* name;
    std::string reply;  // "{id}" stands for the request's id
    bool ok;
    Json value;
    std::string code, message;
  };
  const Case cases[] = {
      {"result", R"({"id":{id},"result":{"a":1}})", true, Json{{"a", 1}}, "", ""},
      {"null result", R"({"id":{id},"result":null})", true, nullptr, "", ""},
      {"no result", R"({"id":{id}})", true, nullptr, "", ""},
      {"error", R"({"id":{id},"error":{"code":"not_found","message":"flow 9"}})", false, nullptr, "not_found", "flow 9"},
      {"numeric code", R"({"id":{id},"error":{"code":5}})", false, nullptr, "unknown", ""},
      {"error null", R"({"id":{id},"error":null,"result":1})", false, nullptr, "unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCore core([&](const FakeRequest& r) {
      std::string line = c.reply;
      line.replace(line.find("{id}"), 4, std::to_string(r.id()));
      return FakeAction{{line}};
    });
    Bridge b(core.path());
    CallResult r = b.call("flow.getDetail", Json{{"flowId", 9}});
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value, c.value);
    } else {
      EXPECT_EQ(r.error->kind, Kind::Remote);
      EXPECT_EQ(r.error->code, c.code);
      EXPECT_EQ(r.error->message, c.message);
    }
  }
}

TEST(CoreLink, OtherIdsAndNoiseAreSkipped) {
  FakeCore core([](const FakeRequest& r) {
    return FakeAction{{"not json", R"({"id":999,"result":1})", R"({"id":"2","result":1})",
                       R"({"result":1})", "", reply_line(r.id(), "mine")}};
  });
  Bridge b(core.path());
  CallResult r = b.call("mcp.status");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, "mine");
}

TEST(CoreLink, SixtyFourStrayLinesGiveOneResendOnANewConnection) {
  FakeCore core([](const FakeRequest& r) {
    if (r.conn == 0) return FakeAction{std::vector<std::string>(64, R"({"id":0,"result":1})")};
    return answer(r, "second");
  });
  Bridge b(core.path());
  CallResult r = b.call("mcp.status");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, "second");
  auto reqs = core.requests();
  ASSERT_EQ(reqs.size(), 4u);  // hello, request, hello, request: a resend costs two ids
  for (std::size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].id(), i + 1);
  EXPECT_EQ(reqs[3].conn, 1);
}

TEST(CoreLink, ServiceRestartBetweenCallsIsInvisible) {
  FakeCore core([](const FakeRequest& r) { return answer(r, r.conn); });
  Bridge b(core.path());
  ASSERT_TRUE(b.call("mcp.status").ok());
  core.close_all();
  CallResult r = b.call("mcp.status");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 1);
}

TEST(CoreLink, ClosedAfterRequestIsResent) {
  FakeCore core([](const FakeRequest& r) {
    if (r.conn == 0) return FakeAction{{}, 0, true};
    return answer(r, "again");
  });
  Bridge b(core.path());
  CallResult r = b.call("flow.list", Json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, "again");
  EXPECT_EQ(core.requests_for("flow.list").size(), 2u);
}

TEST(CoreLink, SecondTransportFailureIsReturnedAndConnectionKept) {
  FakeCore core([](const FakeRequest& r) {
    return FakeAction{std::vector<std::string>(64, "junk")};
  });
  CoreLinkLimits limits = short_limits();
  limits.call = 5000ms;
  Bridge b(core.path(), limits);
  CallResult r = b.call("mcp.status");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->kind, Kind::Transport);
  EXPECT_EQ(r.error->message, "no matching response within 64 lines");
  EXPECT_TRUE(b.up.connected());
  EXPECT_EQ(core.requests_for("mcp.status").size(), 2u);
}

TEST(CoreLink, SilentServiceEndsInTimeoutAtTheCallDeadline) {
  FakeCore core([](const FakeRequest&) { return FakeAction{}; });
  Bridge b(core.path());
  ASSERT_FALSE(b.connect());
  const auto start = std::chrono::steady_clock::now();
  CallResult r = b.call("mcp.status");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->kind, Kind::Timeout);
  EXPECT_FALSE(b.up.connected());
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 1400ms);
  // Resent once after the first reply-line limit, over a new connection.
  EXPECT_EQ(core.requests_for("mcp.status").size(), 2u);
}

TEST(CoreLink, LateReplyOnAKeptConnectionIsSkippedByTheNextCall) {
  int n = 0;
  FakeCore core([&](const FakeRequest& r) {
    ++n;
    if (n <= 2) return FakeAction{std::vector<std::string>(64, "junk")};
    // A stale answer for an old id, then the right one.
    return FakeAction{{reply_line(2, "stale"), reply_line(r.id(), "fresh")}};
  });
  CoreLinkLimits limits = short_limits();
  limits.call = 5000ms;
  Bridge b(core.path(), limits);
  ASSERT_FALSE(b.call("mcp.status").ok());
  CallResult r = b.call("mcp.status");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, "fresh");
}

// Evaluation runs in the page: once its line was sent it is never sent again.
TEST(CoreLinkEvaluate, SilentServiceGetsNoSecondEvaluation) {
  FakeCore core([](const FakeRequest&) { return FakeAction{}; });
  CoreLinkLimits limits = short_limits();
  limits.evaluate_reply_line = 300ms;
  limits.call = 3000ms;
  Bridge b(core.path(), limits);
  CallResult r = b.call("wir.evaluate", Json{{"expression", "1"}, {"pageHandle", "pg-1"}});
  ASSERT_FALSE(r.ok());
  // The service is there and took the request: the agent reads a time-out, not "not running".
  EXPECT_EQ(r.error->kind, Kind::Timeout);
  EXPECT_EQ(core.requests_for("wir.evaluate").size(), 1u);
  EXPECT_FALSE(b.up.connected());  // the next call starts on a fresh connection
}

// The service closes a connection whose line passes its limit; the bridge never sends one.
TEST(CoreLink, RequestPastTheLineLimitIsNotSent) {
  FakeCore core([](const FakeRequest& r) { return answer(r, {{"ok", true}}); });
  Bridge b(core.path());
  ASSERT_FALSE(b.connect());
  const std::uint64_t id_before = b.up.next_id();
  CallResult r = b.call("flow.list", Json{{"host", std::string(kMaxRequestLineBytes, 'h')}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->kind, Kind::TooLarge);
  EXPECT_GT(std::stoull(r.error->message), kMaxRequestLineBytes);
  EXPECT_EQ(b.up.next_id(), id_before);
  EXPECT_TRUE(core.requests_for("flow.list").empty());
  EXPECT_TRUE(b.up.connected());  // the connection is untouched and serves the next call
  EXPECT_TRUE(b.call("flow.list", Json{{"host", "h"}}).ok());
}

TEST(CoreLinkEvaluate, ClosedAfterSendingIsNotResent) {
  FakeCore core([](const FakeRequest&) { return FakeAction{{}, 0, true}; });
  Bridge b(core.path());
  CallResult r = b.call("wir.evaluate", Json{{"expression", "1"}, {"pageHandle", "pg-1"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->kind, Kind::Transport);
  EXPECT_EQ(core.requests_for("wir.evaluate").size(), 1u);
  EXPECT_EQ(core.accepted(), 1);
}

TEST(CoreLinkEvaluate, DeadConnectionBeforeSendingStillReconnects) {
  FakeCore core([](const FakeRequest& r) { return answer(r, {{"result", "ok"}}); });
  Bridge b(core.path());
  ASSERT_FALSE(b.connect());
  core.close_all();
  CallResult r = b.call("wir.evaluate", Json{{"expression", "1"}, {"pageHandle", "pg-1"}});
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(core.requests_for("wir.evaluate").size(), 1u);
}

TEST(CoreLinkEvaluate, ServiceAnswerAfterTheOrdinaryLineLimitReachesTheAgent) {
  // The service gives up on the page after its own wait and says so; the bridge waits longer.
  FakeCore core([](const FakeRequest& r) {
    return FakeAction{{error_line(r.id(), "eval_timeout", "page did not respond")}, 600};
  });
  CoreLinkLimits limits = short_limits();
  limits.reply_line = 200ms;
  limits.evaluate_reply_line = 3000ms;
  limits.call = 5000ms;
  Bridge b(core.path(), limits);
  CallResult r = b.call("wir.evaluate", Json{{"expression", "1"}, {"pageHandle", "pg-1"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->kind, Kind::Remote);
  EXPECT_EQ(r.error->code, "eval_timeout");
  EXPECT_EQ(core.requests_for("wir.evaluate").size(), 1u);
}

TEST(CoreLinkEvaluate, DefaultLimitsOutwaitTheServiceWithinTheCall) {
  CoreLinkLimits l;
  EXPECT_EQ(l.reply_line, 10000ms);
  EXPECT_GT(l.evaluate_reply_line, 10000ms);
  EXPECT_LT(l.evaluate_reply_line, l.call);
  EXPECT_EQ(l.call, 15000ms);
  EXPECT_EQ(l.reply_count, 64);
}

TEST(CoreLinkErrText, EveryKindAndCode) {
  struct Case {
    CoreLinkError err;
    const char* text;
  };
  const Case cases[] = {
      {CoreLinkError::not_running(), "Kelvo is not running. Launch Kelvo to start capturing."},
      {CoreLinkError::transport("read timeout"), "Kelvo is not running. Launch Kelvo to start capturing."},
      {CoreLinkError::protocol_mismatch(), "Kelvo core protocol mismatch \u2014 update Kelvo and retry."},
      {CoreLinkError::timeout(), "Kelvo did not respond in time. Retry, or restart Kelvo if this keeps happening."},
      {CoreLinkError::remote("not_found", "x"), "Flow not found \u2014 Kelvo keeps the most recent 2000 flows; this one may have been evicted."},
      {CoreLinkError::remote("MCP_DISABLED", "x"), "MCP access is disabled. Enable it in Kelvo \u2192 Settings \u2192 AI Agents."},
      {CoreLinkError::remote("eval_timeout", "x"), "The page did not respond to the JavaScript call in time. Bring it to the foreground and retry."},
      {CoreLinkError::remote("EVAL_DISABLED", "x"), "JS evaluation for AI agents is disabled. Enable it in Kelvo \u2192 Settings \u2192 AI Agents."},
      {CoreLinkError::remote("page_not_found", "x"), "Page not found \u2014 it may have closed or navigated away. Call list_pages for current handles."},
      {CoreLinkError::remote("page_unavailable", "x"), "Page is unavailable \u2014 the device may be locked, or the page suspended or closed. Bring it to the foreground and retry."},
      {CoreLinkError::remote("wir_disconnected", "x"), "Device connection dropped mid-request. Retry; Kelvo reconnects automatically."},
      {CoreLinkError::remote("inspection_disabled", "x"), "Page inspection is disabled. Ask the user to enable it in Kelvo's Console space (\u23184)."},
      {CoreLinkError::remote("CONSOLE_READ_DISABLED", "x"), "Console access for AI agents is disabled. Enable it in Kelvo \u2192 Settings \u2192 AI Agents."},
      {CoreLinkError::remote("mcp_disabled", "lower case"), "Kelvo error: lower case"},
      {CoreLinkError::remote("unknown", ""), "Kelvo error: "},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::core_link_err_text(c.err), c.text) << c.err.code;
}

}  // namespace
}  // namespace kelvo::mcp
