#pragma once
// The JSON-RPC layer towards the agent host: what each input line is, the answers to the
// protocol methods, and the two response envelopes every output line is built with.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "mcp/json_util.h"

namespace kelvo::mcp {

// A request's id as the host wrote it, echoed in every answer: JSON-RPC wants the same type and
// value, and a number past what 64-bit integers and doubles hold would not survive a parse.
class RequestId {
 public:
  template <class T>
    requires std::constructible_from<Json, T>
  RequestId(T&& value) : text_(dump_compact(Json(std::forward<T>(value)))) {}  // NOLINT: any parsed id
  static RequestId number_text(std::string text) {
    RequestId id(nullptr);
    id.text_ = std::move(text);
    return id;
  }
  // The id as one compact JSON text.
  const std::string& json_text() const { return text_; }

 private:
  std::string text_;
};

struct Respond {
  std::string line;
};
struct Skip {};
struct ToolRequest {
  std::string method;  // "tools/list" or "tools/call"
  RequestId id;
  Json params;  // null when the request has none
};
struct Reject {
  std::string line;
};
using Classified = std::variant<Respond, Skip, ToolRequest, Reject>;

inline constexpr const char* kServerName = "kelvo";
inline constexpr const char* kServerVersion = "0.1.0";

Classified classify(std::string_view line);

std::string protocol_response(const RequestId& id, std::string_view method, const Json* params);
std::string result_response(const RequestId& id, const Json& result);
std::string error_response(const RequestId& id, std::int64_t code, std::string_view message);

}  // namespace kelvo::mcp
