#pragma once
// Where requests and responses are held for the front-end. Holding comes with the breakpoint
// work; until then both steps let everything pass unchanged.
#include <cstdint>
#include <optional>
#include <string>

#include "intercept/message.h"
#include "proxy/handler.h"

namespace kelvo::proxy {

// The answer to a response hold: continue (with what the edit changed) or the abort's 502.
struct HoldOutcome {
  std::optional<intercept::Response> aborted;
  bool headers_changed = false;
  bool status_changed = false;
  bool body_changed = false;
};

// Holds a response: `headers`, `status` and `body` (none: no body to show) change in place
// with an edit.
inline awaitable<HoldOutcome> hold_response_breakpoint(AppState&, const TargetCtx&, intercept::Headers&, unsigned&,
                                                       std::optional<std::string>*, std::uint64_t) {
  co_return HoldOutcome{};
}

// The answer to a request hold: a final response, or the request to go on with.
struct RequestHold {
  std::optional<intercept::Response> answer;
  bool url_edited = false;
};

// Holds a request; `req` changes in place with an edit.
inline awaitable<RequestHold> request_breakpoint_step(AppState&, intercept::Request&, const intercept::Uri&,
                                                      std::uint64_t) {
  co_return RequestHold{};
}

}  // namespace kelvo::proxy
