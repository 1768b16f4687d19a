#include "tls/server_name.h"

#include <arpa/inet.h>

#include "intercept/leaf_issuer.h"

namespace kelvo::tls {

HostKind host_kind(std::string_view host) {
  std::string text(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1) return HostKind::ip;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return intercept::is_dns_name(host) ? HostKind::dns : HostKind::invalid;
}

std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace kelvo::tls
