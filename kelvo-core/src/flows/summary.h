#pragma once
// The short record of a flow used by listings and details, and the JSON forms of a summary and
// of a stored body's metadata. Keys leave in sorted order; all 19 summary keys are always
// present, null when absent. `append_json` writes the same text as dumping `to_json`, without
// building the generic value (listings of thousands of flows).
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/messages.h"

namespace kelvo::flows {

struct Flow;
struct BodyBuf;

struct FlowSummary {
  std::uint64_t flow_id = 0;
  std::uint64_t seq = 0;
  std::uint64_t ts = 0;
  std::string client_addr;
  std::string method;
  std::string scheme;
  std::string host;
  std::string path;
  std::optional<std::string> mapping_id;
  std::optional<std::uint16_t> status;
  std::optional<std::uint64_t> duration_ms;
  std::uint64_t resp_size = 0;
  bool completed = false;
  std::optional<protocol::FlowError> error;
  std::optional<std::string> sec_fetch_dest;
  std::optional<std::string> content_type;
  std::optional<std::string> decoded_encoding;
  std::optional<std::uint64_t> encoded_resp_bytes;
  std::optional<std::uint64_t> decoded_resp_bytes;

  static FlowSummary from(const Flow& flow);
  nlohmann::json to_json() const;
  void append_json(std::string& out) const;
};

// {"dropped", "total", "truncated"}; the stored bytes are not part of it.
nlohmann::json body_meta_json(const BodyBuf& body);

}  // namespace kelvo::flows
