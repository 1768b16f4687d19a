#pragma once
// Where requests and responses are held for the front-end that holds the breakpoint lease, and
// how its edits are applied. A hold costs one pending token, one answer slot and one timer;
// any number of flows may wait at once, none blocking a thread.
#include <cstdint>
#include <optional>
#include <string>

#include "breakpoint/breakpoint.h"
#include "intercept/message.h"
#include "proxy/target.h"
#include "protocol/messages.h"

namespace kelvo::proxy {

struct HoldOutcome {
  enum class Kind { passed, resumed, aborted };
  Kind kind = Kind::passed;
  std::optional<breakpoint::BreakpointEdit> edit;  // resumed only
};

// Sends "breakpoint.hit" to the lease holder and waits for its answer or the hold timeout.
// Never fails. Dropping the wait (the client went away) abandons the token and sends nothing.
awaitable<HoldOutcome> hold_for_breakpoint(TrafficState& app, std::string_view side, std::uint64_t flow_id,
                                           protocol::BreakpointSnapshot snapshot, bool body_truncated);

struct ResponseEditFlags {
  bool headers_changed = false;
  bool status_changed = false;
  bool body_changed = false;
};

// The answer to a response hold: continue with what the edit changed, or the abort's 502
// (the flow is then already completed).
struct ResponseHold {
  std::optional<intercept::Response> aborted;
  ResponseEditFlags changed;
};

// `headers`, `status` and `body` (null: no body to show) change in place with an edit.
awaitable<ResponseHold> hold_response_breakpoint(TrafficState& app, const TargetCtx& target, intercept::Headers& headers,
                                                 unsigned& status, std::optional<std::string>* body,
                                                 std::uint64_t flow_id);

// The answer to a request hold: a final response, or the request to go on with.
struct RequestHold {
  std::optional<intercept::Response> answer;
  bool url_edited = false;
};

// Collects the body (capped, deadlined), holds the request and applies the edit; `req`
// changes in place. Call only for a recorded request whose rule facts want a request break.
awaitable<RequestHold> hold_request_breakpoint(TrafficState& app, intercept::Request& req, const intercept::Uri& client_url,
                                               std::uint64_t flow_id);

// The edit operations. Each skips an invalid part with its warning; "host", "content-length"
// and "transfer-encoding" never come from an edit. An echo of the snapshot changes nothing.
bool apply_url_edit(intercept::Uri& target, const intercept::Uri& reference, const breakpoint::BreakpointEdit& edit);
bool apply_request_edit(intercept::Headers& headers, std::string& method, std::string* body, const breakpoint::BreakpointEdit& edit);
ResponseEditFlags apply_response_edit(intercept::Headers& headers, unsigned& status, std::string* body,
                                      const breakpoint::BreakpointEdit& edit);
bool replace_headers_if_different(intercept::Headers& headers,
                                  const std::optional<std::vector<json_read::HeaderPair>>& edited);
bool replace_body_if_different(intercept::Headers& headers, std::string* body, const std::optional<std::string>& edited);

}  // namespace kelvo::proxy
