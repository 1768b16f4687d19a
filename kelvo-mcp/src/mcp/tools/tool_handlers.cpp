#include "mcp/tools/tool_handlers.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "mcp/tools/agent_records.h"
#include "mcp/tools/findings_text.h"

namespace kelvo::mcp::tools {
namespace {

const Json* arg(const Json& args, const char* key) { return member(args, key); }

std::uint64_t uint_arg(const Json& args, const char* key, std::uint64_t fallback) {
  const Json* v = arg(args, key);
  return v ? v->get<std::uint64_t>() : fallback;
}

bool bool_arg(const Json& args, const char* key, bool fallback) {
  const Json* v = arg(args, key);
  return v ? v->get<bool>() : fallback;
}

void copy_if_present(const Json& args, const char* from, Json& params, const char* to) {
  if (const Json* v = arg(args, from)) params[to] = *v;
}

Json copy_or(const Json& reply, const char* key, Json fallback) {
  const Json* v = member(reply, key);
  return v ? *v : std::move(fallback);
}

const Json& array_or_empty(const Json& reply, const char* key) {
  static const Json empty = Json::array();
  const Json* v = member(reply, key);
  return v && v->is_array() ? *v : empty;
}

Json list_flows_params(const Json& args) {
  Json p = {{"newestFirst", true}, {"limit", std::min<std::uint64_t>(uint_arg(args, "limit", 50), 200)}};
  copy_if_present(args, "host", p, "host");
  copy_if_present(args, "path_contains", p, "pathContains");
  copy_if_present(args, "method", p, "method");
  copy_if_present(args, "status", p, "status");
  copy_if_present(args, "since_seq", p, "sinceSeq");
  return p;
}

Json list_flows_document(const Json&, const Json& reply) {
  const Json& flows = array_or_empty(reply, "flows");
  const Json* matched = member(reply, "matchedTotal");
  const std::uint64_t total = matched && is_plain_uint(*matched) ? matched->get<std::uint64_t>()
                                                                 : flows.size();
  Json out_flows = Json::array();
  // The service lists oldest first; agents get the newest first.
  for (auto it = flows.rbegin(); it != flows.rend(); ++it) out_flows.push_back(summary_dto(*it));
  const bool truncated = out_flows.size() < total;
  return Json{{"flows", std::move(out_flows)}, {"total_in_store", total}, {"truncated", truncated}};
}

Json get_flow_document(const Json& args, const Json& detail) {
  const bool include = bool_arg(args, "include_bodies", false);
  const std::uint64_t max = uint_arg(args, "max_body_bytes", 16384);
  const auto side = [&](const char* body, const char* meta, const char* headers) {
    return Json{{"body", include ? body_field(detail, body, meta, headers, max)
                                 : omitted_body(detail, meta)},
                {"headers", copy_or(detail, headers, Json::array())}};
  };
  const Json* summary = member(detail, "summary");
  return Json{{"request", side("reqBodyB64", "reqBodyMeta", "reqHeaders")},
              {"response", side("respBodyB64", "respBodyMeta", "respHeaders")},
              {"summary", summary ? summary_dto(*summary) : Json(nullptr)}};
}

Json capture_status_document(const Json&, const Json& reply) {
  return Json{{"decrypt_allowlist", copy_or(reply, "decryptHosts", Json::array())},
              {"flow_count", copy_or(reply, "flowCount", 0)},
              {"oldest_flow_time", copy_or(reply, "oldestFlowTs", nullptr)},
              {"paused", copy_or(reply, "paused", nullptr)},
              {"proxy_port", copy_or(reply, "proxyPort", nullptr)}};
}

// An item's sentence comes from its code, else its question.
std::string item_key(const Json& item) {
  const Json* key = member(item, "code");
  if (!key) key = member(item, "question");
  return key && key->is_string() ? key->get<std::string>() : "";
}

Json findings_document(const Json&, const Json& reply) {
  Json report = snake_case_keys(reply);
  if (Json* items = report.is_object() && report.contains("items") ? &report["items"] : nullptr;
      items && items->is_array()) {
    for (Json& item : *items) {
      if (!item.is_object()) continue;
      const Json params = copy_or(item, "params", Json::object());
      item["summary"] = summary_for(item_key(item), params);
    }
  }
  return report;
}

Json list_pages_document(const Json&, const Json& reply) {
  Json devices = Json::array();
  for (const Json& d : array_or_empty(reply, "devices")) devices.push_back(device_dto(d));
  return Json{{"devices", std::move(devices)}};
}

Json console_params(const Json& args) {
  Json p = {{"pageHandle", *arg(args, "page_handle")},
            {"limit", std::min<std::uint64_t>(uint_arg(args, "limit", 100), 500)},
            {"newestFirst", bool_arg(args, "newest_first", true)}};
  copy_if_present(args, "since_seq", p, "sinceSeq");
  copy_if_present(args, "level", p, "level");
  return p;
}

constexpr const char* kConsoleTimeSemantics =
    "received_at is delivery time at Kelvo, not page-side event time. Console (USB Web Inspector) "
    "and flows (network proxy) travel different delivery paths \u2014 measured skew is typically "
    "~20 ms with tails past 100 ms \u2014 so nearby cross-timeline timestamps show receipt order, "
    "not event order or causation.";

Json console_document(const Json& args, const Json& reply) {
  const Json& messages = array_or_empty(reply, "messages");
  Json out = Json::array();
  // The service returns the selected messages oldest first either way.
  if (bool_arg(args, "newest_first", true)) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) out.push_back(message_dto(*it));
  } else {
    for (const Json& m : messages) out.push_back(message_dto(m));
  }
  return Json{{"messages", std::move(out)},
              {"time_semantics", kConsoleTimeSemantics},
              {"truncated", copy_or(reply, "truncated", false)}};
}

Json evaluate_params(const Json& args) {
  return Json{{"expression", *arg(args, "expression")}, {"pageHandle", *arg(args, "page_handle")}};
}

Json evaluate_document(const Json&, const Json& reply) {
  return Json{{"result", copy_or(reply, "result", "")},
              {"result_truncated", copy_or(reply, "resultTruncated", false)},
              {"was_thrown", copy_or(reply, "wasThrown", false)}};
}

Json no_params(const Json&) { return nullptr; }

const std::array<std::pair<std::string_view, ToolHandler>, 7>& handlers() {
  static const std::array<std::pair<std::string_view, ToolHandler>, 7> table = {{
      {"list_flows", {"flow.list", list_flows_params, list_flows_document}},
      {"get_flow",
       {"flow.getDetail", [](const Json& a) { return Json{{"flowId", *arg(a, "flow_id")}}; },
        get_flow_document}},
      {"get_capture_status", {"mcp.status", no_params, capture_status_document}},
      {"get_findings", {"findings.get", no_params, findings_document}},
      {"list_pages", {"wir.snapshot", no_params, list_pages_document}},
      {"get_console_messages", {"wir.consoleMessages", console_params, console_document}},
      {"evaluate_js", {"wir.evaluate", evaluate_params, evaluate_document}},
  }};
  return table;
}

}  // namespace

const ToolHandler* find_tool(std::string_view name) {
  for (const auto& [tool, handler] : handlers()) {
    if (tool == name) return &handler;
  }
  return nullptr;
}

}  // namespace kelvo::mcp::tools
