#pragma once
// Where a request is going, as the rules and the response side see it.
#include <optional>
#include <string>

#include "intercept/message.h"

#include "intercept/body.h"
#include "state/traffic_state.h"

namespace kelvo::proxy {

using intercept::awaitable;

// What the response side needs of the request, from the URL as the client sent it.
struct TargetCtx {
  std::string host;    // without port; empty without authority
  std::string path;    // without query; "/" when empty
  std::string method;
  std::string url;     // the whole client URL
};

// Where a request is going, as the rules see it: the client URL (before mapping), the mapping
// that rewrote the request's URI, and the rule facts with the response side's target.
struct RequestRoad {
  intercept::Uri client_url;
  std::optional<std::string> mapping_id;
  TargetCtx target;
};

TargetCtx target_of(const intercept::Uri& client_url, const std::string& method);

}  // namespace kelvo::proxy
