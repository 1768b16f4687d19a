#pragma once
// The request rules that follow a flow's start, run alike by the request hook and resend.
#include <optional>

#include "intercept/message.h"
#include "proxy/recorder.h"
#include "proxy/target.h"

namespace kelvo::proxy {

// Request header rewrites, then the request breakpoint of a recorded request (after a URL
// edit the host is mapped again). A final response (a failed body, an abort) ends the request.
awaitable<std::optional<intercept::Response>> apply_request_rules(const Recorder& rec, intercept::Request& req,
                                                                  RequestRoad& road);

// True when `apply_request_rules` would do nothing: no rewrite rule, and no breakpoint that could
// hold this request.
bool request_rules_idle(const Recorder& rec);

}  // namespace kelvo::proxy
