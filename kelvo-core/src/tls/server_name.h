#pragma once
// What kind of server name a host text is, as the upstream side of TLS needs to know: a DNS
// name is sent as SNI and checked against DNS SANs; an IP address is never sent as SNI
// (RFC 6066) and is checked against IP SANs.
#include <string>
#include <string_view>

namespace kelvo::tls {

enum class HostKind { dns, ip, invalid };

// "::1" and "127.0.0.1" are ip; "example.com" and "example.com." are dns; "a b", "" and
// "[::1]" are invalid.
HostKind host_kind(std::string_view host);

// The host without the brackets of an IPv6 literal.
std::string bare_host(std::string_view host);

}  // namespace kelvo::tls
