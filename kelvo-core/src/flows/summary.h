#pragma once
// The short form of a flow used by listings and details, and the JSON forms of a summary and
// of a stored body's metadata. A summary is the "flow.began" fields of the flow as it is now,
// plus what happened since: those fields are listed once, in protocol::FlowBegan. Keys leave in
// sorted order; all 19 summary keys are always present, null when absent. `append_json` writes
// the same text as dumping `to_json`, without building the generic value (listings of thousands
// of flows).
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/messages.h"

namespace kelvo::flows {

struct Flow;
struct BodyBuf;

// The "flow.began" fields of a flow as it is now: its latest sequence number, and its request
// line as rules or an edit left it.
protocol::FlowBegan began_of(const Flow& flow);

struct FlowSummary : protocol::FlowBegan {
  std::optional<std::uint16_t> status;
  std::optional<std::uint64_t> duration_ms;
  std::uint64_t resp_size = 0;
  bool completed = false;
  std::optional<protocol::FlowError> error;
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
