#include "mcp/jsonrpc.h"

#include <array>

#include "text/utf8.h"

namespace kelvo::mcp {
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

// The text of a top-level member's number as written, for the numbers that the parsed value
// holds only approximately (a parse gives doubles for those).
class NumberTextOfMember : public nlohmann::json_sax<Json> {
 public:
  explicit NumberTextOfMember(std::string_view key) : key_(key) {}
  std::optional<std::string> text;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t& written) override {
    if (depth_ == 1 && last_key_ == key_) text = written;  // a later duplicate wins, as in the value
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool key(string_t& k) override {
    if (depth_ == 1) last_key_ = k;
    return true;
  }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::string_view key_;
  std::string last_key_;
  std::size_t depth_ = 0;
};

RequestId id_as_written(std::string_view line, const Json& id) {
  if (!id.is_number_float()) return RequestId(id);
  NumberTextOfMember find("id");
  Json::sax_parse(line.begin(), line.end(), &find);
  return find.text ? RequestId::number_text(*find.text) : RequestId(id);
}

}  // namespace

Classified classify(std::string_view line) {
  if (!text::is_valid_utf8(line)) {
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
  const Json* id_value = member(msg, "id");
  if (!id_value) return Skip{};  // notifications get no answer
  if (!id_value->is_string() && !id_value->is_number()) {
    return Reject{error_response(nullptr, kInvalidRequest,
                                 "invalid request: id must be a string or number")};
  }
  const RequestId id = id_as_written(line, *id_value);
  const Json* version = member(msg, "jsonrpc");
  if (!version || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return Reject{error_response(id, kInvalidRequest, "invalid request: missing jsonrpc \"2.0\"")};
  }
  const Json* method = member(msg, "method");
  if (!method || !method->is_string()) {
    return Reject{error_response(id, kInvalidRequest, "invalid request: missing method")};
  }
  const auto& name = method->get_ref<const std::string&>();
  if (name.starts_with("notifications/")) {
    return Reject{
        error_response(id, kInvalidRequest, "invalid request: notifications must not carry an id")};
  }
  const Json* params = member(msg, "params");
  if (name == "tools/list" || name == "tools/call") {
    return ToolRequest{name, id, params ? *params : Json(nullptr)};
  }
  return Respond{protocol_response(id, name, params)};
}

std::string protocol_response(const RequestId& id, std::string_view method, const Json* params) {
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

// Written by hand around the id's own text; the keys stand in byte order as everywhere.
std::string result_response(const RequestId& id, const Json& result) {
  return "{\"id\":" + id.json_text() + ",\"jsonrpc\":\"2.0\",\"result\":" + dump_compact(result) + "}";
}

std::string error_response(const RequestId& id, std::int64_t code, std::string_view message) {
  const Json error = {{"code", code}, {"message", std::string(message)}};
  return "{\"error\":" + dump_compact(error) + ",\"id\":" + id.json_text() + ",\"jsonrpc\":\"2.0\"}";
}

}  // namespace kelvo::mcp
