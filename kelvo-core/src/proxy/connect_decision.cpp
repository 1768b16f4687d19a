#include "proxy/connect_decision.h"


namespace kelvo::proxy {

bool decision_for_connect(const rules::MappingTable& mappings, const rules::DecryptList& decrypt, const intercept::Uri& uri) {
  if (!uri.has_authority()) return false;
  std::string host(uri.host());
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return mappings.contains_domain(host) || decrypt.contains(host);
}

}  // namespace kelvo::proxy
