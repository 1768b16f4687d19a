#include "mcp/tools/tool_dispatch.h"

#include <gtest/gtest.h>

#include "json_literal.h"

#include <map>

#include "fake_core.h"
#include "mcp/tools/tool_catalogue.h"

namespace kelvo::mcp::tools {
namespace {

using namespace std::chrono_literals;
using testing::FakeAction;
using testing::FakeCore;
using testing::FakeRequest;

using test::parse;

// A fake service answering each method with a fixed result (or error line).
class DispatchTest : public ::testing::Test {
 protected:
  void answer(const std::string& method, const std::string& result_json) { results_[method] = result_json; }
  void fail(const std::string& method, const std::string& code, const std::string& message) {
    errors_[method] = {code, message};
  }

  // The response line of one request, parsed.
  Json request(const std::string& method, const std::string& params_json) {
    Json params = params_json.empty() ? Json(nullptr) : parse(params_json);
    return parse(testing::run_on(io_, dispatch(up_, method, Json(7), params)));
  }
  Json call(const std::string& tool, const std::string& args_json = "") {
    std::string params = R"({"name":")" + tool + "\"";
    if (!args_json.empty()) params += R"(,"arguments":)" + args_json;
    return request("tools/call", params + "}");
  }
  // The agent document of a successful tool result.
  static Json document(const Json& line) {
    EXPECT_EQ(line["result"]["isError"], false) << line;
    return parse(line["result"]["content"][0]["text"].get<std::string>());
  }
  static std::string error_text(const Json& line) {
    EXPECT_EQ(line["result"]["isError"], true) << line;
    return line["result"]["content"][0]["text"];
  }
  // The params the tool sent to the service.
  Json sent(const std::string& method) {
    auto reqs = core_.requests_for(method);
    EXPECT_EQ(reqs.size(), 1u) << method;
    return reqs.empty() ? Json() : reqs.back().json.value("params", Json());
  }
  std::size_t service_requests() { return core_.requests().size() - core_.requests_for("hello").size(); }

  std::map<std::string, std::string> results_;
  std::map<std::string, std::pair<std::string, std::string>> errors_;
  FakeCore core_{[this](const FakeRequest& r) {
    if (auto e = errors_.find(r.method()); e != errors_.end()) {
      return FakeAction{{testing::error_line(r.id(), e->second.first, e->second.second)}};
    }
    auto it = results_.find(r.method());
    return FakeAction{{testing::reply_line(r.id(), parse(it == results_.end() ? "{}" : it->second))}};
  }};
  async::asio::io_context io_;
  CoreLinkLimits limits_ = [] {
    CoreLinkLimits l;
    l.reply_line = 500ms;
    l.call = 800ms;
    return l;
  }();
  CoreLink up_{io_.get_executor(), core_.path(), limits_};
};

TEST_F(DispatchTest, ToolsListIsTheCatalogue) {
  Json line = request("tools/list", R"({"cursor":"x"})");
  EXPECT_EQ(line["id"], 7);
  EXPECT_EQ(line["result"], (Json{{"tools", tool_specs()}}));
  EXPECT_EQ(service_requests(), 0u);
}

TEST_F(DispatchTest, CallErrorsAreJsonRpcErrorsWithoutAServiceRequest) {
  struct Case {
    std::string params;
    std::string message;
  };
  const Case cases[] = {
      {"", "unknown tool: "},
      {"[1]", "unknown tool: "},
      {R"({"name":42})", "unknown tool: "},
      {R"({"name":"List_flows"})", "unknown tool: List_flows"},
      {R"({"name":"list_flows","arguments":null})", "arguments must be an object"},
      {R"({"name":"get_capture_status","arguments":[]})", "arguments must be an object"},
      {R"({"name":"nope","arguments":{"newest_first":"x"}})", "argument newest_first must be a boolean"},
  };
  for (const auto& c : cases) {
    Json line = request("tools/call", c.params);
    EXPECT_EQ(line, (Json{{"error", {{"code", -32602}, {"message", c.message}}}, {"id", 7}, {"jsonrpc", "2.0"}}))
        << c.params;
  }
  EXPECT_EQ(service_requests(), 0u);
}

TEST_F(DispatchTest, ListFlowsNewestFirstWithLimitAndFilters) {
  answer("flow.list", R"({"flows":[{"flowId":1,"seq":1,"ts":0},{"flowId":2,"seq":5,"ts":1000}],
                         "matchedTotal":7,"watermark":9})");
  Json doc = document(call("list_flows", R"({"limit":500,"host":"a.test","path_contains":"/x",
                                           "method":"GET","status":"4xx","since_seq":3})"));
  EXPECT_EQ(sent("flow.list"), parse(R"({"host":"a.test","limit":200,"method":"GET","newestFirst":true,
                                        "pathContains":"/x","sinceSeq":3,"status":"4xx"})"));
  ASSERT_EQ(doc["flows"].size(), 2u);
  EXPECT_EQ(doc["flows"][0]["id"], 2);
  EXPECT_EQ(doc["flows"][0]["time"], "1970-01-01T00:00:01.000Z");
  EXPECT_EQ(doc["flows"][1]["id"], 1);
  EXPECT_EQ(doc["total_in_store"], 7);
  EXPECT_EQ(doc["truncated"], true);
}

TEST_F(DispatchTest, ListFlowsDefaultsAndTotals) {
  answer("flow.list", R"({"flows":[{"flowId":1}],"watermark":1})");
  Json doc = document(call("list_flows"));
  EXPECT_EQ(sent("flow.list"), parse(R"({"limit":50,"newestFirst":true})"));
  EXPECT_EQ(doc["total_in_store"], 1);
  EXPECT_EQ(doc["truncated"], false);
}

TEST_F(DispatchTest, ListFlowsLimitZeroStillReportsTheTotal) {
  answer("flow.list", R"({"flows":[],"matchedTotal":3})");
  Json doc = document(call("list_flows", R"({"limit":0})"));
  EXPECT_EQ(sent("flow.list")["limit"], 0);
  EXPECT_EQ(doc, parse(R"({"flows":[],"total_in_store":3,"truncated":true})"));
}

TEST_F(DispatchTest, ReplyThatIsNoObjectGivesDefaults) {
  answer("flow.list", "[1,2]");
  answer("mcp.status", "null");
  answer("wir.evaluate", "{}");
  EXPECT_EQ(document(call("list_flows")), parse(R"({"flows":[],"total_in_store":0,"truncated":false})"));
  EXPECT_EQ(document(call("get_capture_status")),
            parse(R"({"decrypt_allowlist":[],"flow_count":0,"oldest_flow_time":null,"paused":null,"proxy_port":null})"));
  EXPECT_EQ(document(call("evaluate_js", R"({"page_handle":"pg-1","expression":"1"})")),
            parse(R"({"result":"","result_truncated":false,"was_thrown":false})"));
}

TEST_F(DispatchTest, GetFlowBodiesOnlyWhenAsked) {
  answer("flow.getDetail", R"({"summary":{"flowId":4,"ts":0,"scheme":"http","host":"h","path":"/"},
      "reqHeaders":[["a","b"]],"respHeaders":[["content-type","text/plain"]],
      "reqBodyB64":"","respBodyB64":"aGVsbG8=",
      "reqBodyMeta":{"truncated":false,"dropped":false,"total":0},
      "respBodyMeta":{"truncated":false,"dropped":false,"total":5}})");
  Json doc = document(call("get_flow", R"({"flow_id":4})"));
  EXPECT_EQ(sent("flow.getDetail"), parse(R"({"flowId":4})"));
  EXPECT_EQ(doc["request"]["headers"], parse(R"([["a","b"]])"));
  EXPECT_EQ(doc["response"]["body"]["size"], 5);
  EXPECT_TRUE(doc["response"]["body"].contains("note"));
  EXPECT_EQ(doc["summary"]["url"], "http://h/");

  doc = document(call("get_flow", R"({"flow_id":4,"include_bodies":true,"max_body_bytes":0})"));
  EXPECT_EQ(doc["response"]["body"], parse(R"({"original_size":5,"text":"","truncated":true})"));
  EXPECT_EQ(doc["request"]["body"], parse(R"({"size":0})"));
}

TEST_F(DispatchTest, GetFlowWithoutSummaryOrHeaders) {
  answer("flow.getDetail", "{}");
  Json doc = document(call("get_flow", R"({"flow_id":1})"));
  EXPECT_TRUE(doc["summary"].is_null());
  EXPECT_EQ(doc["request"]["headers"], Json::array());
  EXPECT_TRUE(doc["request"]["body"]["size"].is_null());
}

TEST_F(DispatchTest, RequestPastTheServiceLineLimitIsAnArgumentError) {
  const std::string host(9 * 1024 * 1024, 'h');
  Json line = call("list_flows", R"({"host":")" + host + "\"}");
  EXPECT_EQ(line["error"]["code"], -32602) << line.dump().substr(0, 200);
  EXPECT_EQ(line["error"]["message"],
            "request too large: the arguments make a request of 9437283 bytes; Kelvo takes at most 8388608 "
            "bytes per request");
  EXPECT_EQ(service_requests(), 0u);
}

TEST_F(DispatchTest, ServiceErrorsBecomeToolResults) {
  fail("flow.getDetail", "not_found", "flow 9");
  fail("wir.consoleMessages", "bad_params", "unknown level: verbose");
  EXPECT_EQ(error_text(call("get_flow", R"({"flow_id":9})")),
            "Flow not found \u2014 Kelvo keeps the most recent 2000 flows; this one may have been evicted.");
  EXPECT_EQ(error_text(call("get_console_messages", R"({"page_handle":"pg-1","level":"verbose"})")),
            "Kelvo error: unknown level: verbose");
  EXPECT_EQ(sent("wir.consoleMessages")["level"], "verbose");
}

TEST_F(DispatchTest, CaptureStatusCopiesTheReply) {
  answer("mcp.status", R"({"proxyPort":9400,"paused":false,"decryptHosts":["a.test"],"flowCount":2,
                          "oldestFlowTs":1700000000123})");
  EXPECT_EQ(document(call("get_capture_status")),
            parse(R"({"decrypt_allowlist":["a.test"],"flow_count":2,"oldest_flow_time":1700000000123,
                      "paused":false,"proxy_port":9400})"));
  EXPECT_TRUE(sent("mcp.status").is_null());  // no params sent
}

TEST_F(DispatchTest, FindingsGetSnakeCaseAndSentences) {
  answer("findings.get", R"({"schemaVersion":1,"generatedAt":5,"items":[
      {"level":"fact","code":"capture_path.proxy_endpoints_ready","params":{"proxyPort":9400,"configPort":9401},
       "summary":"old"},
      {"level":"unknown","question":"capture_path.device_routing_now","params":{"reason":"profile_not_pushed"},
       "wouldDecide":["capture_path.push_profile_then_observe"]},
      {"level":"fact","code":7,"question":"capture_path.device_routing_now"},
      "not an object"]})");
  Json doc = document(call("get_findings"));
  EXPECT_EQ(doc["schema_version"], 1);
  EXPECT_EQ(doc["generated_at"], 5);
  const Json& items = doc["items"];
  EXPECT_EQ(items[0]["summary"], "Kelvo's proxy endpoints are listening (proxy port 9400, PAC/config port 9401).");
  EXPECT_EQ(items[1]["summary"],
            "Cannot determine whether any device is routing through Kelvo: no proxy profile has been pushed in "
            "this core session.");
  EXPECT_EQ(items[1]["would_decide"], parse(R"(["capture_path.push_profile_then_observe"])"));
  EXPECT_EQ(items[2]["summary"], "");
  EXPECT_EQ(items[3], "not an object");
}

TEST_F(DispatchTest, ListPagesKeepsOnlyDevices) {
  answer("wir.snapshot", R"({"inspectionEnabled":true,"devices":[{"deviceId":"dev-1","apps":[
      {"bundleId":"b","pages":[{"pageHandle":"pg-1","title":"t","url":"u","state":"live"}]}]}]})");
  EXPECT_EQ(document(call("list_pages")),
            parse(R"({"devices":[{"device_id":"dev-1","pages":[{"app_bundle":"b","page_handle":"pg-1",
                      "state":"live","title":"t","url":"u"}]}]})"));
}

TEST_F(DispatchTest, ConsoleMessagesOrderAndLimits) {
  answer("wir.consoleMessages", R"({"messages":[{"seq":1,"text":"a"},{"seq":2,"text":"b"}],"truncated":true})");
  Json doc = document(call("get_console_messages", R"({"page_handle":"pg-1","limit":1000,"since_seq":4})"));
  EXPECT_EQ(sent("wir.consoleMessages"),
            parse(R"({"limit":500,"newestFirst":true,"pageHandle":"pg-1","sinceSeq":4})"));
  EXPECT_EQ(doc["messages"][0]["seq"], 2);
  EXPECT_EQ(doc["truncated"], true);
  EXPECT_EQ(doc["time_semantics"].get<std::string>().size(), 301u);

  doc = document(call("get_console_messages", R"({"page_handle":"pg-1","newest_first":false})"));
  EXPECT_EQ(doc["messages"][0]["seq"], 1);
  auto reqs = core_.requests_for("wir.consoleMessages");
  EXPECT_EQ(reqs.back().json["params"], parse(R"({"limit":100,"newestFirst":false,"pageHandle":"pg-1"})"));
}

TEST_F(DispatchTest, EvaluateSendsExpressionAndPage) {
  answer("wir.evaluate", R"({"result":"Title","resultTruncated":false,"wasThrown":false})");
  Json line = call("evaluate_js", R"({"page_handle":"pg-2","expression":"document.title"})");
  EXPECT_EQ(sent("wir.evaluate"), parse(R"({"expression":"document.title","pageHandle":"pg-2"})"));
  // The document is indented by two spaces, without a final line break.
  EXPECT_EQ(line["result"]["content"][0]["text"],
            "{\n  \"result\": \"Title\",\n  \"result_truncated\": false,\n  \"was_thrown\": false\n}");
  EXPECT_EQ(line["result"]["content"][0]["type"], "text");
}

TEST(DispatchWithoutService, EveryToolIsAToolResultError) {
  async::asio::io_context io;
  CoreLink up(io.get_executor(), "/tmp/kmcp-none/core.sock");
  const std::pair<const char*, const char*> calls[] = {
      {"list_flows", "{}"},           {"get_flow", R"({"flow_id":1})"},
      {"get_capture_status", "{}"},   {"get_findings", "{}"},
      {"list_pages", "{}"},           {"get_console_messages", R"({"page_handle":"pg-1"})"},
      {"evaluate_js", R"({"page_handle":"pg-1","expression":"1"})"},
  };
  for (const auto& [tool, args] : calls) {
    Json params = {{"name", tool}, {"arguments", parse(args)}};
    Json line = parse(testing::run_on(io, dispatch(up, "tools/call", "id", params)));
    EXPECT_EQ(line["result"], parse(R"({"content":[{"text":"Kelvo is not running. Launch Kelvo to start capturing.",
                                         "type":"text"}],"isError":true})"))
        << tool;
  }
}

}  // namespace
}  // namespace kelvo::mcp::tools
