#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include "protocol/json_text.h"

using namespace kelvo;
using namespace kelvo::protocol;

struct RequestCase {
  const char* line;
  bool valid;
  std::uint64_t id;
  const char* method;
  const char* params;  // compact JSON of the params when valid
};

class ParseRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ParseRequest, Table) {
  const auto& c = GetParam();
  auto r = parse_request(c.line);
  ASSERT_EQ(r.has_value(), c.valid) << c.line << " -> " << r.error();
  if (!c.valid) {
    EXPECT_FALSE(r.error().empty());
    return;
  }
  EXPECT_EQ(r->id, c.id);
  EXPECT_EQ(r->method, c.method);
  EXPECT_EQ(dump(r->params), c.params);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseRequest,
    ::testing::Values(
        RequestCase{R"({"id":1,"method":"status.get"})", true, 1, "status.get", "null"},
        RequestCase{R"({"id":1,"method":"status.get","params":null})", true, 1, "status.get", "null"},
        RequestCase{R"({"id":18446744073709551615,"method":"m"})", true, 18446744073709551615ull, "m", "null"},
        RequestCase{R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"b":1,"a":2}})", true, 2, "m", R"({"a":2,"b":1})"},
        RequestCase{R"(  {"id":3,"method":"m","x":1,"x":2}  )", true, 3, "m", "null"},
        RequestCase{R"({"params":[1],"method":"m","id":4})", true, 4, "m", "[1]"},
        RequestCase{R"({"id":-1,"method":"m"})", false, 0, "", ""},
        RequestCase{R"({"id":1.5,"method":"m"})", false, 0, "", ""},
        RequestCase{R"({"id":"1","method":"m"})", false, 0, "", ""},
        RequestCase{R"({"id":18446744073709551616,"method":"m"})", false, 0, "", ""},
        RequestCase{R"({"id":1,"method":"a","method":"b"})", false, 0, "", ""},
        RequestCase{R"({"id":1,"id":2,"method":"m"})", false, 0, "", ""},
        RequestCase{R"({"id":1,"method":"m","params":1,"params":2})", false, 0, "", ""},
        RequestCase{R"({"id":1,"method":7})", false, 0, "", ""},
        RequestCase{R"({"method":"m"})", false, 0, "", ""},
        RequestCase{R"({"id":1})", false, 0, "", ""},
        RequestCase{R"({"id":1,"method":"m"} x)", false, 0, "", ""},
        RequestCase{R"([1,2])", false, 0, "", ""},
        RequestCase{"{\"id\":1,\"method\":\"\xff\"}", false, 0, "", ""},
        RequestCase{R"({"id":1,"method":)", false, 0, "", ""}));

TEST(ParseRequest, ErrorNamesLineAndColumn) {
  auto r = parse_request("{\"id\":1,");
  EXPECT_NE(r.error().find("line 1, column"), std::string::npos) << r.error();
}

TEST(Writers, ReplyErrorAndNotifyBytes) {
  EXPECT_EQ(ok(7, {{"paused", true}}), R"({"id":7,"result":{"paused":true}})");
  EXPECT_EQ(err(3, "MCP_DISABLED", "MCP access is disabled"),
            R"({"id":3,"error":{"code":"MCP_DISABLED","message":"MCP access is disabled"}})");
  EXPECT_EQ(notify("flow.cleared", nlohmann::json::object()), R"({"method":"flow.cleared","params":{}})");
  EXPECT_EQ(notify("wir.consoleGap", ConsoleGap{3}), R"({"method":"wir.consoleGap","params":{"lostBatches":3}})");
  EXPECT_EQ(err(0, "x", "q\"b\\n\nesc\x1b 中文 /"),
            "{\"id\":0,\"error\":{\"code\":\"x\",\"message\":\"q\\\"b\\\\n\\nesc\\u001b 中文 /\"}}");
  EXPECT_EQ(ok(1, nlohmann::json("\b\t\f\r\x01")), R"({"id":1,"result":"\b\t\f\r\u0001"})");
}

TEST(Writers, InvalidUtf8FromTrafficIsRepairedNotThrown) {
  EXPECT_EQ(json_string("a\xff" "b"), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(ok(1, nlohmann::json(std::string("p\xc3"))), "{\"id\":1,\"result\":\"p\xEF\xBF\xBD\"}");
}

TEST(Writers, FlowBeganAndCompletedKeyOrder) {
  FlowBegan b{1, 2, "127.0.0.1:5000", "GET", "http", "example.test", "/a?b", std::nullopt, 1700, "document"};
  EXPECT_EQ(notify("flow.began", b),
            R"({"method":"flow.began","params":{"seq":1,"flowId":2,"clientAddr":"127.0.0.1:5000","method":"GET",)"
            R"("scheme":"http","host":"example.test","path":"/a?b","mappingId":null,"ts":1700,"secFetchDest":"document"}})");
  FlowCompleted c;
  c.seq = 3;
  c.flow_id = 2;
  c.status = 200;
  c.duration_ms = 5;
  c.resp_size = 10;
  c.http_version = "HTTP/1.1";
  EXPECT_EQ(notify("flow.completed", c),
            R"({"method":"flow.completed","params":{"seq":3,"flowId":2,"status":200,"durationMs":5,"respSize":10,)"
            R"("httpVersion":"HTTP/1.1","contentType":null,"error":null,"modifiedBy":[],"decodedEncoding":null,)"
            R"("encodedRespBytes":null,"decodedRespBytes":null}})");
  c.error = FlowError{"stream_error", "boom"};
  c.modified_by = {"rewrite:r1", "breakpoint"};
  c.decoded_encoding = "gzip";
  c.encoded_resp_bytes = 4;
  c.decoded_resp_bytes = 10;
  c.content_type = "text/plain";
  EXPECT_EQ(notify("flow.completed", c),
            R"({"method":"flow.completed","params":{"seq":3,"flowId":2,"status":200,"durationMs":5,"respSize":10,)"
            R"("httpVersion":"HTTP/1.1","contentType":"text/plain","error":{"code":"stream_error","message":"boom"},)"
            R"("modifiedBy":["rewrite:r1","breakpoint"],"decodedEncoding":"gzip","encodedRespBytes":4,"decodedRespBytes":10}})");
}

TEST(Writers, BreakpointHitAndOtherRecords) {
  BreakpointHit req{0, 5, "request", {"POST", "http://h/p", {{"a", "1"}}, "", std::nullopt}, false};
  EXPECT_EQ(notify("breakpoint.hit", req),
            R"({"method":"breakpoint.hit","params":{"token":0,"flowId":5,"side":"request","snapshot":{"method":"POST",)"
            R"("url":"http://h/p","headers":[["a","1"]],"bodyB64":"","status":null},"bodyTruncated":false}})");
  BreakpointHit resp{1, 5, "response", {"GET", "u", {}, "", 204}, true};
  EXPECT_EQ(notify("breakpoint.hit", resp),
            R"({"method":"breakpoint.hit","params":{"token":1,"flowId":5,"side":"response","snapshot":{"method":"GET",)"
            R"("url":"u","headers":[],"bodyB64":"","status":204},"bodyTruncated":true}})");
  EXPECT_EQ(notify("flow.wsMessage", FlowWsMessage{4, 5, "c2s", "hi", 2}),
            R"({"method":"flow.wsMessage","params":{"seq":4,"flowId":5,"dir":"c2s","preview":"hi","size":2}})");
  EXPECT_EQ(notify("flow.metaUpdated", FlowMetaUpdated{5, "PUT", "https", "h", "/x"}),
            R"({"method":"flow.metaUpdated","params":{"flowId":5,"method":"PUT","scheme":"https","host":"h","path":"/x"}})");
}

// The per-flow notifications are written without building JSON objects: they must give the
// bytes nlohmann gives for the same object (keys in the declared order), whatever the traffic
// put in their texts.
struct HostileText {
  const char* name;
  std::string text;
};

class FlowNotifyBytes : public ::testing::TestWithParam<HostileText> {};

TEST_P(FlowNotifyBytes, SameAsObjectForm) {
  using nlohmann::ordered_json;
  const std::string& t = GetParam().text;
  auto form = [](const ordered_json& params, const char* method) {
    ordered_json line;
    line["method"] = method;
    line["params"] = params;
    return line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  };
  constexpr std::uint64_t kHuge = 18446744073709551615ull;

  FlowBegan b{kHuge, 0, t, t, t, t, t, t, kHuge - 1, t};
  ordered_json bj = {{"seq", kHuge},  {"flowId", 0},    {"clientAddr", t}, {"method", t},  {"scheme", t},
                     {"host", t},     {"path", t},      {"mappingId", t},  {"ts", kHuge - 1}, {"secFetchDest", t}};
  EXPECT_EQ(notify("flow.began", b), form(bj, "flow.began"));
  b.mapping_id.reset();
  b.sec_fetch_dest.reset();
  bj["mappingId"] = nullptr;
  bj["secFetchDest"] = nullptr;
  EXPECT_EQ(notify("flow.began", b), form(bj, "flow.began"));

  FlowCompleted c{kHuge, 7, 65535, 0, kHuge, t, t, FlowError{t, t}, {t, "", t}, t, kHuge, 0};
  ordered_json cj = {{"seq", kHuge},
                     {"flowId", 7},
                     {"status", 65535},
                     {"durationMs", 0},
                     {"respSize", kHuge},
                     {"httpVersion", t},
                     {"contentType", t},
                     {"error", {{"code", t}, {"message", t}}},
                     {"modifiedBy", {t, "", t}},
                     {"decodedEncoding", t},
                     {"encodedRespBytes", kHuge},
                     {"decodedRespBytes", 0}};
  EXPECT_EQ(notify("flow.completed", c), form(cj, "flow.completed"));
  c.content_type.reset();
  c.error.reset();
  c.modified_by.clear();
  c.decoded_encoding.reset();
  c.encoded_resp_bytes.reset();
  c.decoded_resp_bytes.reset();
  for (const char* k : {"contentType", "error", "decodedEncoding", "encodedRespBytes", "decodedRespBytes"}) cj[k] = nullptr;
  cj["modifiedBy"] = ordered_json::array();
  EXPECT_EQ(notify("flow.completed", c), form(cj, "flow.completed"));

  ordered_json wj = {{"seq", 1}, {"flowId", kHuge}, {"dir", t}, {"preview", t}, {"size", kHuge}};
  EXPECT_EQ(notify("flow.wsMessage", FlowWsMessage{1, kHuge, t, t, kHuge}), form(wj, "flow.wsMessage"));
}

std::string every_control_character() {
  std::string s;
  for (char c = 0; c < 0x20; ++c) s.push_back(c);
  return s + "\x7f";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FlowNotifyBytes,
    ::testing::Values(HostileText{"empty", ""}, HostileText{"plain", "/index.html?q=1&r=2"},
                      HostileText{"controls", every_control_character()},
                      HostileText{"quotes_and_backslashes", R"("\"\\'/\u0041)"},
                      HostileText{"utf8", "中文 é 😀"},
                      HostileText{"nul_inside", std::string("a\0b", 3)},
                      // A text long enough that its line outgrows the writer's buffer on the stack.
                      HostileText{"long_with_escapes", std::string(3000, '"') + std::string(3000, '\x01')},
                      HostileText{"long_plain", std::string(70000, 'p')}),
    [](const auto& info) { return std::string(info.param.name); });

// Invalid UTF-8 from traffic: each byte that starts no valid sequence becomes U+FFFD, as in
// every other line the service writes.
TEST(FlowNotifyBytes, InvalidUtf8RepairedByteByByte) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"a\xff" "b", "a" + r + "b"},
      {"\xc3", r},                          // a sequence cut short at the end
      {"\xe2\x82" "x", r + r + "x"},        // ... and before a plain byte
      {"\xed\xa0\x80", r + r + r},          // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"ok\xc3\xa9\x80", "ok\xc3\xa9" + r},
      {"\x01\xff", "\\u0001" + r},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(notify("flow.wsMessage", FlowWsMessage{1, 2, "c2s", in, 3}),
              R"({"method":"flow.wsMessage","params":{"seq":1,"flowId":2,"dir":"c2s","preview":")" + out +
                  R"(","size":3}})");
    FlowBegan b{1, 2, in, "GET", "http", "h", "/", std::nullopt, 0, std::nullopt};
    EXPECT_NE(notify("flow.began", b).find(R"("clientAddr":")" + out + "\","), std::string::npos);
    EXPECT_EQ(json_string(in), "\"" + out + "\"");
  }
}
