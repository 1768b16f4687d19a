#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

namespace kelvo::mcp {
namespace {

// What the loop writes for a line: the line itself, "" for no answer, "tool" for a tool method.
std::string outcome(std::string_view line) {
  Classified c = classify(line);
  if (auto* r = std::get_if<Respond>(&c)) return r->line;
  if (auto* r = std::get_if<Reject>(&c)) return r->line;
  if (std::holds_alternative<ToolRequest>(c)) return "tool";
  return "";
}

// Batches and bare values: answered once, since no id can be taken from them.
constexpr const char* kInvalid =
    R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";

TEST(Classify, Table) {
  struct Case {
    const char* line;
    const char* answer;
  };
  const Case cases[] = {
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalid},
      {"[]", kInvalid},
      {"7", kInvalid},
      {R"("text")", kInvalid},
      {"true", kInvalid},
      {"null", kInvalid},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: id must be a string or number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: id must be a string or number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: id must be a string or number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: missing jsonrpc \"2.0\""},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0 ","id":1,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: missing jsonrpc \"2.0\""},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: missing jsonrpc \"2.0\""},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})",
       R"({"error":{"code":-32600,"message":"invalid request: missing method"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"n","method":"notifications/cancelled"})",
       R"({"error":{"code":-32600,"message":"invalid request: notifications must not carry an id"},"id":"n","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", R"({"id":"abc","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-3,"method":"ping"})", R"({"id":-3,"jsonrpc":"2.0","result":{}})"},
      // Ids are echoed as written, also past what 64-bit integers and doubles hold.
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-18446744073709551616,"method":"nope"})",
       R"({"error":{"code":-32601,"message":"method not found: nope"},"id":-18446744073709551616,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":0.10000000000000000000001,"method":"ping"})",
       R"({"id":0.10000000000000000000001,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1E2,"params":{"id":5.5},"method":"ping"})", R"({"id":1E2,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"Tools/List"})",
       R"({"error":{"code":-32601,"message":"method not found: Tools/List"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "tool"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})", "tool"},
      {"\t\t{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}", R"({"id":3,"jsonrpc":"2.0","result":{}})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\r", R"({"id":3,"jsonrpc":"2.0","result":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.line), c.answer) << c.line;
}

TEST(Classify, ParseErrorsCarryTheReadersDescription) {
  for (const char* line : {R"({"jsonrpc":"2.0",)", "{\"id\":1}\f", R"({"id":1}{"id":2})", "{'a':1}"}) {
    const std::string out = outcome(line);
    const std::string prefix = R"({"error":{"code":-32700,"message":"parse error: )";
    EXPECT_EQ(out.rfind(prefix, 0), 0u) << line << " -> " << out;
    EXPECT_NE(out.find(R"("id":null,"jsonrpc":"2.0"})"), std::string::npos) << out;
  }
}

TEST(Classify, InvalidUtf8IsAParseError) {
  const std::string expected =
      R"({"error":{"code":-32700,"message":"parse error: the line is not valid UTF-8"},"id":null,"jsonrpc":"2.0"})";
  for (std::string_view line : {
           std::string_view("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"\xff\"}"),
           std::string_view("\xc3"),                         // cut sequence
           std::string_view("\"\xed\xa0\x80\""),               // a surrogate
           std::string_view("\"\xc0\xaf\""),                   // over-long form
           std::string_view(" \t\x80"),                       // not blank either
       }) {
    EXPECT_EQ(outcome(line), expected) << line;
  }
}

TEST(Classify, DeepNestingIsAParseErrorNotACrash) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":)" +
                           nested(200000) + "}}";
  EXPECT_EQ(outcome(deep),
            R"({"error":{"code":-32700,"message":"parse error: nesting deeper than 128 levels"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(outcome(std::string(1000000, '[')).rfind(R"({"error":{"code":-32700,)", 0), 0u);
  const std::string fine = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":)" +
                           nested(100) + "}}";
  EXPECT_EQ(outcome(fine), "tool");
}

TEST(Classify, ToolRequestCarriesIdAndParams) {
  Classified c = classify(R"({"jsonrpc":"2.0","id":"q","method":"tools/call","params":{"name":"x"}})");
  auto* t = std::get_if<ToolRequest>(&c);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->method, "tools/call");
  EXPECT_EQ(t->id.json_text(), "\"q\"");
  EXPECT_EQ(t->params, (Json{{"name", "x"}}));
  c = classify(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})");
  EXPECT_TRUE(std::get<ToolRequest>(c).params.is_null());
  c = classify(R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"tools/list"})");
  EXPECT_EQ(std::get<ToolRequest>(c).id.json_text(), "123456789012345678901234567890");
}

TEST(Initialize, NegotiatesTheProtocolVersion) {
  struct Case {
    const char* params;  // nullptr: no params member
    const char* version;
  };
  const Case cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"1999-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":20250618})", "2025-06-18"},
      {"{}", "2025-06-18"},
      {"[]", "2025-06-18"},
      {nullptr, "2025-06-18"},
  };
  for (const auto& c : cases) {
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"initialize")";
    if (c.params) line += std::string(",\"params\":") + c.params;
    line += "}";
    EXPECT_EQ(outcome(line), std::string(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":")") +
                                 c.version + R"(","serverInfo":{"name":"kelvo","version":"0.1.0"}}})")
        << line;
  }
}

TEST(Envelopes, KeysInByteOrderAndUtf8Unescaped) {
  EXPECT_EQ(result_response("a", Json{{"z", 1}, {"b", "\u00e9\n"}}),
            "{\"id\":\"a\",\"jsonrpc\":\"2.0\",\"result\":{\"b\":\"\u00e9\\n\",\"z\":1}}");
  EXPECT_EQ(error_response(nullptr, -32601, "x\"y"),
            R"({"error":{"code":-32601,"message":"x\"y"},"id":null,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace kelvo::mcp
