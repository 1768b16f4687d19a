// Request lines and the reply lines they get, through a served socket.
#include <gtest/gtest.h>

#include "ipc/dispatcher.h"
#include "ipc/test_client.h"
#include "ipc/util.h"

namespace kelvo::ipc {
namespace {

using nlohmann::json;
using testing::LineClient;
using testing::TestServer;

using testing::kHelloApp;
using testing::kHelloMcp;

struct Setup {
  const char* hello = nullptr;  // nullptr: the connection never says hello
  McpPolicy policy{};
  bool inspection = false;
};

struct LineCase {
  const char* name;
  Setup setup;
  const char* request;
  const char* reply;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class Lines : public ::testing::TestWithParam<LineCase> {};

TEST_P(Lines, GetTheirReply) {
  const auto& c = GetParam();
  TestServer server;
  server.state().set_mcp_policy(c.setup.policy);
  server.state().inspection_enabled.store(c.setup.inspection);
  LineClient client(server.path());
  ASSERT_TRUE(client.connected());
  if (c.setup.hello) {
    ASSERT_TRUE(client.send_line(c.setup.hello));
    auto hello = client.reply(1);
    ASSERT_TRUE(hello && hello->contains("result")) << (hello ? hello->dump() : "no reply");
  }
  ASSERT_TRUE(client.send_line(c.request));
  EXPECT_EQ(client.read_line(), std::optional<std::string>(c.reply));
}

const McpPolicy kOff{};
const McpPolicy kOn{true, true, false, false};
const McpPolicy kConsole{true, true, true, false};
const McpPolicy kAll{true, false, true, true};

INSTANTIATE_TEST_SUITE_P(
    Gates, Lines,
    ::testing::Values(
        LineCase{"mcp_forbidden_whatever_the_policy", {kHelloMcp, kAll, true}, R"({"id":2,"method":"flow.clear"})",
                 R"({"id":2,"error":{"code":"forbidden","message":"method not allowed for MCP: flow.clear"}})"},
        LineCase{"mcp_forbidden_before_params", {kHelloMcp, kOff}, R"({"id":2,"method":"cache.setDisabled","params":5})",
                 R"({"id":2,"error":{"code":"forbidden","message":"method not allowed for MCP: cache.setDisabled"}})"},
        LineCase{"mcp_unknown_method_is_forbidden", {kHelloMcp, kOn}, R"({"id":2,"method":"Flow.list"})",
                 R"({"id":2,"error":{"code":"forbidden","message":"method not allowed for MCP: Flow.list"}})"},
        LineCase{"app_unknown_method", {kHelloApp}, R"({"id":2,"method":"Flow.list"})",
                 R"({"id":2,"error":{"code":"unknown_method","message":"Flow.list"}})"},
        LineCase{"mcp_disabled", {kHelloMcp, kOff}, R"({"id":2,"method":"mcp.status"})",
                 R"({"id":2,"error":{"code":"MCP_DISABLED","message":"MCP access is disabled"}})"},
        LineCase{"mcp_disabled_before_inspection", {kHelloMcp, kOff}, R"({"id":2,"method":"wir.evaluate"})",
                 R"({"id":2,"error":{"code":"MCP_DISABLED","message":"MCP access is disabled"}})"},
        LineCase{"inspection_off", {kHelloMcp, kAll, false}, R"({"id":2,"method":"wir.snapshot"})",
                 R"({"id":2,"error":{"code":"inspection_disabled","message":"page inspection is disabled"}})"},
        LineCase{"console_read_off", {kHelloMcp, kOn, true}, R"({"id":2,"method":"wir.snapshot"})",
                 R"({"id":2,"error":{"code":"CONSOLE_READ_DISABLED","message":"console access for AI agents is disabled"}})"},
        LineCase{"console_read_off_messages", {kHelloMcp, kOn, true}, R"({"id":2,"method":"wir.consoleMessages"})",
                 R"({"id":2,"error":{"code":"CONSOLE_READ_DISABLED","message":"console access for AI agents is disabled"}})"},
        LineCase{"eval_off", {kHelloMcp, kConsole, true}, R"({"id":2,"method":"wir.evaluate","params":7})",
                 R"({"id":2,"error":{"code":"EVAL_DISABLED","message":"JS evaluation for AI agents is disabled"}})"},
        LineCase{"mcp_status_for_agents", {kHelloMcp, kOn}, R"({"id":2,"method":"mcp.status"})",
                 R"({"id":2,"result":{"decryptHosts":[],"flowCount":0,"oldestFlowTs":null,"paused":false,"proxyPort":null}})"},
        LineCase{"no_hello_passes_every_gate", {nullptr, kOff}, R"({"id":2,"method":"cache.setDisabled","params":{"disabled":true}})",
                 R"({"id":2,"result":{"disabled":true}})"}));

INSTANTIATE_TEST_SUITE_P(
    Hello, Lines,
    ::testing::Values(
        LineCase{"without_params", {}, R"({"id":1,"method":"hello"})",
                 R"({"id":1,"error":{"code":"bad_params","message":"invalid type: null, expected struct HelloParams"}})"},
        LineCase{"empty_array", {}, R"({"id":1,"method":"hello","params":[]})",
                 R"({"id":1,"error":{"code":"bad_params","message":"invalid length 0, expected struct HelloParams with 2 elements"}})"},
        LineCase{"long_array", {}, R"({"id":1,"method":"hello","params":[1,"app",3]})",
                 R"({"id":1,"error":{"code":"bad_params","message":"invalid length 3, expected fewer elements in array"}})"},
        LineCase{"version_before_kind", {}, R"({"id":1,"method":"hello","params":{"protocolVersion":2,"clientKind":"robot"}})",
                 R"({"id":1,"error":{"code":"version_mismatch","message":"core speaks v1, shell sent v2"}})"},
        LineCase{"version_as_text", {}, R"({"id":1,"method":"hello","params":{"protocolVersion":"1"}})",
                 R"({"id":1,"error":{"code":"bad_params","message":"invalid type: string \"1\", expected u64"}})"},
        LineCase{"kind_as_number", {}, R"({"id":1,"method":"hello","params":{"protocolVersion":1,"clientKind":1}})",
                 R"({"id":1,"error":{"code":"bad_params","message":"invalid type: integer `1`, expected a string"}})"},
        LineCase{"unknown_kind", {}, R"({"id":1,"method":"hello","params":{"protocolVersion":1,"clientKind":"APP"}})",
                 R"({"id":1,"error":{"code":"bad_params","message":"unknown clientKind: APP"}})"}));

INSTANTIATE_TEST_SUITE_P(
    Methods, Lines,
    ::testing::Values(
        LineCase{"largest_id", {}, R"({"id":18446744073709551615,"method":"cache.setDisabled","params":[false]})",
                 R"({"id":18446744073709551615,"result":{"disabled":false}})"},
        LineCase{"set_policy_missing", {}, R"({"id":3,"method":"mcp.setPolicy","params":{"enabled":true}})",
                 R"({"id":3,"error":{"code":"bad_params","message":"missing field `maskCredentials`"}})"},
        LineCase{"set_policy_array", {}, R"({"id":3,"method":"mcp.setPolicy","params":[true,false]})", R"({"id":3,"result":{}})"},
        LineCase{"paused_null", {}, R"({"id":3,"method":"flow.setPaused","params":{"paused":null}})",
                 R"({"id":3,"error":{"code":"bad_params","message":"invalid type: null, expected a boolean"}})"},
        LineCase{"paused_twice_keeps_last", {}, R"({"id":3,"method":"flow.setPaused","params":{"paused":false,"paused":true}})",
                 R"({"id":3,"result":{"paused":true}})"},
        LineCase{"cache_missing", {}, R"({"id":3,"method":"cache.setDisabled","params":{}})",
                 R"({"id":3,"error":{"code":"bad_params","message":"missing field `disabled`"}})"},
        LineCase{"clear_ignores_params", {}, R"({"id":3,"method":"flow.clear","params":"x"})", R"({"id":3,"result":{}})"},
        LineCase{"extra_keys_ignored", {}, R"({"jsonrpc":"2.0","id":4,"method":"flow.clear"})", R"({"id":4,"result":{}})"}));

TEST(Lines, MalformedRequestAnswersWithIdZeroAndStaysOpen) {
  TestServer server;
  LineClient client(server.path());
  for (const char* bad : {"{", R"({"id":-1,"method":"x"})", R"({"id":1.5,"method":"x"})", R"({"id":"1","method":"x"})",
                          R"({"id":1,"method":"x","method":"y"})", "[1,2]"}) {
    ASSERT_TRUE(client.send_line(bad));
    auto line = client.read_line();
    ASSERT_TRUE(line) << bad;
    auto j = json::parse(*line);
    EXPECT_EQ(j["id"], 0) << bad;
    EXPECT_EQ(j["error"]["code"], "bad_request") << bad;
  }
  auto ok = client.call(9, "status.get");
  ASSERT_TRUE(ok);
  EXPECT_TRUE((*ok)["result"].contains("flowCount"));
}

TEST(Hello, KindsAndResults) {
  TestServer server;
  LineClient app(server.path());
  auto first = app.call(1, "hello", json{{"protocolVersion", 1}});
  ASSERT_TRUE(first);
  auto r = (*first)["result"];
  EXPECT_EQ(r["coreVersion"], "0.1.0");
  EXPECT_EQ(r["protocolVersion"], 1);
  EXPECT_EQ(r["pid"], ::getpid());
  EXPECT_EQ(r["status"], server.state().status_snapshot());
  EXPECT_FALSE(r.contains("acceptedClientKind"));
  // A later hello changes nothing, whatever kind it names.
  auto second = app.call(2, "hello", json{{"protocolVersion", 1}, {"clientKind", "mcp"}});
  ASSERT_TRUE(second);
  EXPECT_TRUE((*second)["result"].contains("status"));
  EXPECT_TRUE(app.call(3, "flow.clear")->contains("result"));

  LineClient mcp(server.path());
  auto m = mcp.call(1, "hello", json::array({1, "mcp"}));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["result"]["acceptedClientKind"], "mcp");
  EXPECT_FALSE((*m)["result"].contains("status"));
  EXPECT_EQ((*mcp.call(2, "flow.clear"))["error"]["code"], "forbidden");
}

TEST(Hello, VersionMismatchKeepsTheConnectionOpenAndUnknown) {
  TestServer server;
  LineClient c(server.path());
  auto bad = c.call(1, "hello", json{{"protocolVersion", 2}, {"clientKind", "mcp"}});
  EXPECT_EQ((*bad)["error"]["code"], "version_mismatch");
  // Still unknown: no gate applies.
  EXPECT_TRUE(c.call(2, "flow.clear")->contains("result"));
}

TEST(Hello, UnknownKindClosesAfterTheReply) {
  TestServer server;
  LineClient c(server.path());
  ASSERT_TRUE(c.call(1, "hello", json{{"protocolVersion", 1}}));
  // One write, so the second request is surely sent before the connection closes.
  ASSERT_TRUE(c.send_raw("{\"id\":2,\"method\":\"hello\",\"params\":{\"protocolVersion\":1,\"clientKind\":\"robot\"}}\n"
                         "{\"id\":3,\"method\":\"status.get\"}\n"));
  EXPECT_EQ(c.read_line(), R"({"id":2,"error":{"code":"bad_params","message":"unknown clientKind: robot"}})");
  EXPECT_TRUE(c.wait_closed());
}

TEST(Methods, SwitchesReachTheState) {
  TestServer server;
  LineClient c(server.path());
  EXPECT_TRUE(c.call(1, "cache.setDisabled", json{{"disabled", true}}));
  EXPECT_TRUE(server.state().cache_disabled.load());
  EXPECT_TRUE(c.call(2, "mcp.setPolicy", json{{"enabled", true}, {"maskCredentials", false}, {"allowEval", true}}));
  EXPECT_EQ(server.state().mcp_policy(), (McpPolicy{true, false, false, true}));

  const auto start = server.state().flow_store.lock()->observation_watermark();
  EXPECT_EQ((*c.call(3, "flow.setPaused", json{{"paused", true}}))["result"]["paused"], true);
  EXPECT_TRUE(server.state().recording_paused.load());
  EXPECT_EQ(server.state().flow_store.lock()->observation_watermark(), start);
  auto before = now_ms();
  EXPECT_EQ((*c.call(4, "flow.setPaused", json{{"paused", false}}))["result"]["paused"], false);
  EXPECT_GE(server.state().flow_store.lock()->observation_watermark(), before);
}

TEST(Methods, PausingTwiceLeavesTheWatermark) {
  TestServer server;
  LineClient c(server.path());
  const auto start = server.state().flow_store.lock()->observation_watermark();
  EXPECT_TRUE(c.call(1, "flow.setPaused", json{{"paused", false}}));
  EXPECT_TRUE(c.call(2, "flow.setPaused", json{{"paused", false}}));
  EXPECT_EQ(server.state().flow_store.lock()->observation_watermark(), start);
}

TEST(Methods, FlowClearNotifiesAppConnectionsOnly) {
  TestServer server;
  LineClient app(server.path()), mcp(server.path()), plain(server.path());
  ASSERT_TRUE(app.call(1, "hello", json{{"protocolVersion", 1}}));
  ASSERT_TRUE(mcp.call(1, "hello", json{{"protocolVersion", 1}, {"clientKind", "mcp"}}));
  ASSERT_TRUE(plain.call(1, "status.get"));
  ASSERT_TRUE(plain.call(2, "flow.clear"));
  auto note = app.notification("flow.cleared");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->dump(), R"({"method":"flow.cleared","params":{}})");
  // The others got nothing; their next line is the reply to their next request.
  ASSERT_TRUE(mcp.send_line(R"({"id":5,"method":"hello","params":[1]})"));
  EXPECT_EQ(json::parse(*mcp.read_line())["id"], 5);
  ASSERT_TRUE(plain.send_line(R"({"id":5,"method":"status.get"})"));
  EXPECT_EQ(json::parse(*plain.read_line())["id"], 5);
}

TEST(Gates, PassWhenEverySwitchIsOn) {
  McpPolicy all{true, true, true, true};
  for (auto m : {"wir.snapshot", "wir.evaluate", "wir.consoleMessages", "flow.list", "findings.get", "hello"})
    EXPECT_FALSE(check_gates(m, ClientKind::mcp, all, true)) << m;
  EXPECT_FALSE(check_gates("flow.clear", ClientKind::app, McpPolicy{}, false));
  EXPECT_FALSE(check_gates("anything", ClientKind::unknown, McpPolicy{}, false));
}

TEST(Util, AddrPort) {
  EXPECT_EQ(addr_port("0.0.0.0:9400"), 9400);
  EXPECT_EQ(addr_port("[::]:9400"), 9400);
  EXPECT_EQ(addr_port("9400"), 9400);
  EXPECT_EQ(addr_port("host:+1"), 1);
  EXPECT_EQ(addr_port("host:65535"), 65535);
  EXPECT_FALSE(addr_port("host:"));
  EXPECT_FALSE(addr_port("host:65536"));
  EXPECT_FALSE(addr_port("host:-1"));
  EXPECT_FALSE(addr_port("host:+"));
  EXPECT_FALSE(addr_port(""));
}

}  // namespace
}  // namespace kelvo::ipc
