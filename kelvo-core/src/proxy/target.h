#pragma once
#include <string>

#include "intercept/body.h"
#include "state/app_state.h"

namespace kelvo::proxy {

using intercept::awaitable;

// What the response side needs of the request, from the URL as the client sent it.
struct TargetCtx {
  std::string host;    // without port; empty without authority
  std::string path;    // without query; "/" when empty
  std::string method;
  std::string url;     // the whole client URL
};

}  // namespace kelvo::proxy
