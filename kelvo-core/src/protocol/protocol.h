#pragma once
// The socket's JSON lines: request parsing and the reply, error and notification writers.
// Writers return the line without its trailing line feed; the connection's writer adds it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "async/result.h"
#include "protocol/messages.h"

namespace kelvo::protocol {

struct RpcRequest {
  std::uint64_t id = 0;
  std::string method;
  nlohmann::json params;  // null when absent
};

// The request, or the fault's description.
async::TextResult<RpcRequest> parse_request(std::string_view line);

std::string ok(std::uint64_t id, const nlohmann::json& result);
// `result_text` is JSON text already written; the line is built in its buffer, since the text
// can be most of a megabyte.
std::string ok_text(std::uint64_t id, std::string&& result_text);
std::string err(std::uint64_t id, std::string_view code, std::string_view message);

std::string notify(std::string_view method, const nlohmann::json& params);
std::string notify(std::string_view method, const FlowBegan& p);
std::string notify(std::string_view method, const FlowCompleted& p);
std::string notify(std::string_view method, const FlowWsMessage& p);
std::string notify(std::string_view method, const FlowMetaUpdated& p);
std::string notify(std::string_view method, const BreakpointHit& p);
std::string notify(std::string_view method, const ConsoleGap& p);

// The object writers on their own (used for nested objects and tests).
void append_object(std::string& out, const FlowError& e);
void append_object(std::string& out, const BreakpointSnapshot& s);

}  // namespace kelvo::protocol
