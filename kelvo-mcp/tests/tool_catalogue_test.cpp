#include "mcp/tools/tool_catalogue.h"

#include <gtest/gtest.h>

#include "json_literal.h"

namespace kelvo::mcp::tools {
namespace {

using test::parse;

TEST(CheckArgs, Table) {
  struct Case {
    const char* tool;
    const char* args;
    const char* fault;  // nullptr: passes
  };
  const Case cases[] = {
      {"list_flows", "null", "arguments must be an object"},
      {"list_flows", "[]", "arguments must be an object"},
      {"list_flows", R"("x")", "arguments must be an object"},
      {"get_capture_status", "3", "arguments must be an object"},
      {"list_flows", "{}", nullptr},
      {"list_flows", R"({"since_seq":-1,"limit":"5"})", "argument limit must be a non-negative integer"},
      {"list_flows", R"({"limit":5.0})", "argument limit must be a non-negative integer"},
      {"list_flows", R"({"limit":1e3})", "argument limit must be a non-negative integer"},
      {"list_flows", R"({"limit":-0})", "argument limit must be a non-negative integer"},
      {"list_flows", R"({"limit":18446744073709551616})", "argument limit must be a non-negative integer"},
      {"list_flows", R"({"limit":null})", "argument limit must be a non-negative integer"},
      {"list_flows", R"({"limit":0})", nullptr},
      {"list_flows", R"({"limit":18446744073709551615})", nullptr},
      {"list_flows", R"({"host":"","status":"4xx","method":"GET","path_contains":"a"})", nullptr},
      {"list_flows", R"({"status":401})", "argument status must be a string"},
      {"get_capture_status", R"({"host":1})", "argument host must be a string"},
      {"get_capture_status", R"({"Host":1,"other":[]})", nullptr},
      {"get_flow", "{}", "missing required argument: flow_id (integer)"},
      {"get_flow", R"({"flow_id":"12"})", "argument flow_id must be a non-negative integer"},
      {"get_flow", R"({"flow_id":12,"include_bodies":"yes"})", "argument include_bodies must be a boolean"},
      {"get_flow", R"({"flow_id":12,"include_bodies":true,"max_body_bytes":0})", nullptr},
      {"get_flow", R"({"flow_id":1,"max_body_bytes":-1})", "argument max_body_bytes must be a non-negative integer"},
      {"evaluate_js", "{}", "missing required argument: page_handle (string)"},
      {"evaluate_js", R"({"page_handle":"pg-1"})", "missing required argument: expression (string)"},
      {"evaluate_js", R"({"expression":"1"})", "missing required argument: page_handle (string)"},
      {"evaluate_js", R"({"page_handle":"pg-1","expression":2})", "argument expression must be a string"},
      {"evaluate_js", R"({"page_handle":"pg-1","expression":""})", nullptr},
      {"get_console_messages", "{}", "missing required argument: page_handle (string)"},
      {"get_console_messages", R"({"page_handle":"pg-1","level":"verbose"})", nullptr},
      {"get_console_messages", R"({"page_handle":"pg-1","newest_first":0})", "argument newest_first must be a boolean"},
      {"no_such_tool", R"({"newest_first":"true"})", "argument newest_first must be a boolean"},
      {"", R"({"flow_id":1})", nullptr},
      // Keys are visited in byte order: "expression" before "page_handle".
      {"evaluate_js", R"({"page_handle":1,"expression":2})", "argument expression must be a string"},
  };
  for (const auto& c : cases) {
    auto fault = check_args(c.tool, parse(c.args));
    if (c.fault) {
      ASSERT_TRUE(fault) << c.tool << " " << c.args;
      EXPECT_EQ(*fault, c.fault) << c.tool << " " << c.args;
    } else {
      EXPECT_FALSE(fault) << c.tool << " " << c.args << " -> " << *fault;
    }
  }
}

TEST(ToolSpecs, SevenToolsInOrderWithOnlyAllowedSchemaKeys) {
  Json specs = tool_specs();
  std::vector<std::string> names;
  for (const Json& t : specs) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"list_flows", "get_flow", "get_capture_status", "get_findings",
                                             "list_pages", "get_console_messages", "evaluate_js"}));
  for (const Json& t : specs) {
    const Json& schema = t["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    for (auto& [prop, d] : schema["properties"].items()) {
      for (auto& [key, v] : d.items()) {
        EXPECT_TRUE(key == "type" || key == "description" || (key == "enum" && prop == "level"))
            << t["name"] << "." << prop << " has " << key;
      }
    }
  }
  EXPECT_FALSE(specs[0]["inputSchema"].contains("required"));
  EXPECT_EQ(specs[1]["inputSchema"]["required"], parse(R"(["flow_id"])"));
  for (int i : {2, 3, 4}) {
    EXPECT_EQ(specs[i]["inputSchema"]["properties"], Json::object());
    EXPECT_FALSE(specs[i]["inputSchema"].contains("required"));
  }
  EXPECT_EQ(specs[6]["inputSchema"]["required"], parse(R"(["page_handle","expression"])"));
}

}  // namespace
}  // namespace kelvo::mcp::tools
