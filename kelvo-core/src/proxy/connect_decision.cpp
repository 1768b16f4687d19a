#include "proxy/connect_decision.h"

#include "proxy/handler.h"

namespace kelvo::proxy {

bool decision_for_connect(const MappingTable& mappings, const DecryptList& decrypt, const intercept::Uri& uri) {
  if (!uri.has_authority()) return false;
  std::string host(uri.host());
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return mappings.contains_domain(host) || decrypt.contains(host);
}

// Both read locks at once: the mapping table's first, released last.
awaitable<bool> FlowHandler::should_intercept(const intercept::RequestContext&, const intercept::Request& connect) {
  bool intercept = false;
  {
    auto mappings = state_->mapping_table.read();
    auto decrypt = state_->decrypt_list.read();
    intercept = decision_for_connect(*mappings, *decrypt, connect.uri);
  }
  co_return intercept;
}

}  // namespace kelvo::proxy
