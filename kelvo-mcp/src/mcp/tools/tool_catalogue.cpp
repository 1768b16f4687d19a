#include "mcp/tools/tool_catalogue.h"

#include <utility>
#include <vector>

namespace kelvo::mcp::tools {
namespace {

Json prop(const char* type, const char* description) {
  return Json{{"type", type}, {"description", description}};
}

Json tool(const char* name, const char* description, Json properties,
          std::vector<const char*> required = {}) {
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = required;
  return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

Json list_flows_spec() {
  return tool("list_flows",
              "List recently captured HTTP(S) flows from Kelvo, newest first. Use filters to narrow "
              "by host, path, method, or status. Returns summaries (no bodies). When credential "
              "masking is on, credential parameters in URLs are masked (the rule is in get_flow).",
              {
                  {"host", prop("string", "Exact host to match (case-insensitive).")},
                  {"path_contains",
                   prop("string",
                        "Case-insensitive substring of the request path. When credential masking "
                        "is enabled, matching runs against the masked path, so original secret "
                        "values (e.g. token contents) will not match.")},
                  {"method", prop("string", "HTTP method, e.g. GET, POST.")},
                  {"status", prop("string", "Exact status like \"401\" or a class like \"4xx\".")},
                  {"since_seq", prop("integer", "Only flows with activity after this sequence number.")},
                  {"limit", prop("integer", "Max flows to return (default 50, max 200).")},
              });
}

Json get_flow_spec() {
  return tool(
      "get_flow",
      "Get full detail for one flow by id: request/response headers, plus bodies when "
      "include_bodies is true (off by default). Bodies are decoded to text when printable, "
      "truncated to max_body_bytes; binary bodies are omitted with a note. When Kelvo's credential "
      "masking is on, a credential's value is replaced by its first and last 4 characters and its "
      "length (\"*** (masked by Kelvo)\" when shorter than 13): URL userinfo; query, fragment and "
      "\";name=\" path parameters; headers with credential names (Authorization, Cookie and "
      "Set-Cookie among them, Access-Control-* not), each value whole; in JSON bodies every text "
      "value under a credential member at any depth (whole, a first word included), in form bodies "
      "every credential field, the rest of the body as captured. A name is a credential when, ignoring "
      "case, \"-\" and \"_\", it contains password, passwd, passphrase, secret, token, apikey, "
      "accesskey, privatekey, credential, signature, session, sessid, csrf, xsrf, authorization, "
      "jwt or cookie, or has auth, key, sig, pwd, pass or sid as a whole word (so author, keyboard "
      "and monkey are not), unless its last word is type, endpoint, url, uri, expires, expiry or "
      "method (token_type stays); code counts too as a URL or form parameter. Numbers, "
      "true/false and null are never masked.",
      {
          {"flow_id", prop("integer", "The flow id from list_flows.")},
          {"include_bodies",
           prop("boolean",
                "Include request/response bodies (default false). With masking on, credential "
                "fields of JSON and form bodies are masked; other bodies (plain text, multipart, "
                "binary) are shown as captured and may contain raw credentials or session tokens.")},
          {"max_body_bytes",
           prop("integer", "Truncate each body to this many bytes (default 16384), after masking.")},
      },
      {"flow_id"});
}

Json get_capture_status_spec() {
  return tool("get_capture_status",
              "Report whether Kelvo is capturing: proxy port, paused state, the HTTPS decrypt "
              "allowlist, flow count, and the oldest retained flow time. Use this to check if a "
              "target host is being decrypted before asking why a request failed.",
              Json::object());
}

Json get_findings_spec() {
  return tool(
      "get_findings",
      "Get Kelvo's deterministic findings about the capture path: proxy endpoints, profile push, "
      "PAC fetch, CA download, recent flows, and the open question of whether a device is "
      "currently routing through Kelvo. Each item is a fact (a verified observation), a finding (a "
      "rule-derived conclusion), or an unknown (a question Kelvo cannot decide, with the evidence "
      "that would decide it in would_decide) \u2014 relay unknowns as unknowns, never upgrade them "
      "to conclusions. Everything is observed on the Mac; the report never claims device-side "
      "state. The report is a point-in-time snapshot \u2014 re-fetch before answering.",
      Json::object());
}

Json list_pages_spec() {
  return tool("list_pages",
              "List inspectable web pages on connected iOS devices (Safari and WKWebViews with "
              "isInspectable=true), grouped by device. Returns page handles for "
              "get_console_messages.",
              Json::object());
}

Json get_console_messages_spec() {
  Json level = prop("string", "Minimum level.");
  level["enum"] = {"debug", "log", "info", "warn", "error"};
  return tool(
      "get_console_messages",
      "Get console messages and JS errors for one page by page_handle. received_at (ISO 8601) is "
      "delivery time at Kelvo, not page-side event time \u2014 console and flow delivery paths "
      "differ (measured skew typically ~20 ms, tails past 100 ms), so nearby cross-timeline "
      "timestamps do not establish order; correlate with list_flows by page_url_at_capture and "
      "content, not timestamp adjacency.",
      {
          {"page_handle", prop("string", "From list_pages.")},
          {"since_seq", prop("integer", "Only messages with seq greater than this.")},
          {"limit", prop("integer", "Max messages (default 100, max 500).")},
          {"newest_first",
           prop("boolean", "Take newest N (default true). Message order matches newest_first.")},
          {"level", std::move(level)},
      },
      {"page_handle"});
}

Json evaluate_js_spec() {
  return tool(
      "evaluate_js",
      "Executes JavaScript in the page. The page can see and react to this; results may contain "
      "sensitive data. Call get_console_messages first when you just need to observe \u2014 only "
      "reach for this when you need to actively query page state (e.g. document.title, a DOM "
      "value) that console output doesn't already show.",
      {
          {"page_handle", prop("string", "From list_pages.")},
          {"expression",
           prop("string", "JavaScript expression to evaluate in the page's top-level context.")},
      },
      {"page_handle", "expression"});
}

enum class Rule { String, UInt, Bool };

// The rules hold for every tool name, known or not.
std::optional<Rule> rule_for(std::string_view key) {
  static const std::pair<std::string_view, Rule> rules[] = {
      {"host", Rule::String},          {"level", Rule::String},       {"method", Rule::String},
      {"status", Rule::String},        {"expression", Rule::String},  {"page_handle", Rule::String},
      {"path_contains", Rule::String}, {"limit", Rule::UInt},         {"flow_id", Rule::UInt},
      {"since_seq", Rule::UInt},       {"max_body_bytes", Rule::UInt}, {"newest_first", Rule::Bool},
      {"include_bodies", Rule::Bool},
  };
  for (const auto& [name, rule] : rules) {
    if (name == key) return rule;
  }
  return std::nullopt;
}

std::optional<std::string> rule_fault(Rule rule, const std::string& key, const Json& value) {
  switch (rule) {
    case Rule::String:
      if (!value.is_string()) return "argument " + key + " must be a string";
      break;
    case Rule::UInt:
      if (!is_plain_uint(value)) return "argument " + key + " must be a non-negative integer";
      break;
    case Rule::Bool:
      if (!value.is_boolean()) return "argument " + key + " must be a boolean";
      break;
  }
  return std::nullopt;
}

}  // namespace

Json tool_specs() {
  return Json::array({list_flows_spec(), get_flow_spec(), get_capture_status_spec(),
                      get_findings_spec(), list_pages_spec(), get_console_messages_spec(),
                      evaluate_js_spec()});
}

std::optional<std::string> check_args(std::string_view name, const Json& arguments) {
  if (!arguments.is_object()) return "arguments must be an object";
  for (const auto& [key, value] : arguments.items()) {  // ascending byte order of keys
    if (auto rule = rule_for(key)) {
      if (auto fault = rule_fault(*rule, key, value)) return fault;
    }
  }
  const auto missing = [&](const char* key, bool (Json::*is)() const noexcept) {
    const Json* v = member(arguments, key);
    return !v || !(v->*is)();
  };
  if (name == "get_flow" && missing("flow_id", &Json::is_number_unsigned)) {
    return "missing required argument: flow_id (integer)";
  }
  if (name == "get_console_messages" || name == "evaluate_js") {
    if (missing("page_handle", &Json::is_string)) return "missing required argument: page_handle (string)";
  }
  if (name == "evaluate_js" && missing("expression", &Json::is_string)) {
    return "missing required argument: expression (string)";
  }
  return std::nullopt;
}

}  // namespace kelvo::mcp::tools
