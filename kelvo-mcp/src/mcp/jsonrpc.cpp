#include "mcp/jsonrpc.h"

#include <array>

namespace kelvo_mcp::mcp {
namespace {

constexpr std::int64_t kParseError = -32700;
constexpr std::int64_t kInvalidRequest = -32600;
constexpr std::int64_t kMethodNotFound = -32601;

// Newest first; an unknown offer gets the newest, no offer at all the one before it.
constexpr std::array<const char*, 4> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                          "2024-11-05"};
constexpr const char* kVersionWithoutOffer = "2025-06-18";

std::string negotiate_version(const Json* params) {
  const Json* offered = params ? member(*params, "protocolVersion") : nullptr;
  if (!offered || !offered->is_string()) return kVersionWithoutOffer;
  const auto& text = offered->get_ref<const std::string&>();
  for (const char* v : kProtocolVersions) {
    if (text == v) return text;
  }
  return kProtocolVersions.front();
}

}  // namespace

Classified classify(std::string_view line) {
  if (!is_valid_utf8(line)) {
    return Reject{error_response(nullptr, kParseError, "parse error: the line is not valid UTF-8")};
  }
  ParsedJson parsed = parse_json(line);
  if (!parsed) {
    return Reject{error_response(nullptr, kParseError, "parse error: " + parsed.error())};
  }
  const Json& msg = *parsed;
  // Batches are not taken: an array, like any value that is no object, is answered once
  // so that the host does not wait for ever.
  if (!msg.is_object()) return Reject{error_response(nullptr, kInvalidRequest, "Invalid Request")};
  const Json* id = member(msg, "id");
  if (!id) return Skip{};  // notifications get no answer
  if (!id->is_string() && !id->is_number()) {
    return Reject{error_response(nullptr, kInvalidRequest,
                                 "invalid request: id must be a string or number")};
  }
  const Json* version = member(msg, "jsonrpc");
  if (!version || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return Reject{error_response(*id, kInvalidRequest, "invalid request: missing jsonrpc \"2.0\"")};
  }
  const Json* method = member(msg, "method");
  if (!method || !method->is_string()) {
    return Reject{error_response(*id, kInvalidRequest, "invalid request: missing method")};
  }
  const auto& name = method->get_ref<const std::string&>();
  if (name.starts_with("notifications/")) {
    return Reject{
        error_response(*id, kInvalidRequest, "invalid request: notifications must not carry an id")};
  }
  const Json* params = member(msg, "params");
  if (name == "tools/list" || name == "tools/call") {
    return ToolRequest{name, *id, params ? *params : Json(nullptr)};
  }
  return Respond{protocol_response(*id, name, params)};
}

std::string protocol_response(const Json& id, std::string_view method, const Json* params) {
  if (method == "ping") return result_response(id, Json::object());
  if (method == "initialize") {
    Json result = {
        {"capabilities", {{"tools", Json::object()}}},
        {"protocolVersion", negotiate_version(params)},
        {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}},
    };
    return result_response(id, std::move(result));
  }
  return error_response(id, kMethodNotFound, "method not found: " + std::string(method));
}

std::string result_response(const Json& id, Json result) {
  Json line = {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
  return dump_compact(line);
}

std::string error_response(const Json& id, std::int64_t code, std::string_view message) {
  Json line = {{"error", {{"code", code}, {"message", std::string(message)}}},
               {"id", id},
               {"jsonrpc", "2.0"}};
  return dump_compact(line);
}

}  // namespace kelvo_mcp::mcp
