#pragma once
// The socket's message types: the params of the service's notifications. Each is written
// with its keys in the declared order and every key present (absent optionals as null).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::protocol {

// Why a flow failed: a stable snake_case code and a human text.
struct FlowError {
  std::string code;
  std::string message;
  bool operator==(const FlowError&) const = default;
};

struct FlowBegan {
  std::uint64_t seq = 0;
  std::uint64_t flow_id = 0;
  std::string client_addr;
  std::string method;
  std::string scheme;
  std::string host;
  std::string path;
  std::optional<std::string> mapping_id;
  std::uint64_t ts = 0;
  std::optional<std::string> sec_fetch_dest;
};

struct FlowCompleted {
  std::uint64_t seq = 0;
  std::uint64_t flow_id = 0;
  std::uint16_t status = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t resp_size = 0;
  std::string http_version;
  std::optional<std::string> content_type;
  std::optional<FlowError> error;
  std::vector<std::string> modified_by;
  std::optional<std::string> decoded_encoding;
  std::optional<std::uint64_t> encoded_resp_bytes;
  std::optional<std::uint64_t> decoded_resp_bytes;
};

struct FlowWsMessage {
  std::uint64_t seq = 0;
  std::uint64_t flow_id = 0;
  std::string dir;  // "c2s" or "s2c"
  std::string preview;
  std::uint64_t size = 0;
};

struct FlowMetaUpdated {
  std::uint64_t flow_id = 0;
  std::string method;
  std::string scheme;
  std::string host;
  std::string path;
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct BreakpointSnapshot {
  std::string method;
  std::string url;
  HeaderPairs headers;
  std::string body_b64;
  std::optional<std::uint16_t> status;  // response side only
};

struct BreakpointHit {
  std::uint64_t token = 0;
  std::uint64_t flow_id = 0;
  std::string side;  // "request" or "response"
  BreakpointSnapshot snapshot;
  bool body_truncated = false;
};

struct ConsoleGap {
  std::uint64_t lost_batches = 0;
};

}  // namespace kelvo::protocol
