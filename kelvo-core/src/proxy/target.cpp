#include "proxy/target.h"

#include "proxy/header_tools.h"

namespace kelvo::proxy {

TargetCtx target_of(const intercept::Uri& client_url, const std::string& method) {
  return TargetCtx{host_of(client_url), path_or_root(client_url), method, client_url.to_string()};
}

}  // namespace kelvo::proxy
