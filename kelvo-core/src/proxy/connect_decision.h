#pragma once
// Which CONNECT tunnels are decrypted: those to an enabled mapping domain or a decrypt-list host.
#include "intercept/uri.h"
#include "rules/decrypt.h"
#include "rules/mappings.h"

namespace kelvo::proxy {

// Decided on the bare host of the authority (no user information, no port, IPv6 brackets
// kept), lower-cased. No authority: relayed.
bool decision_for_connect(const rules::MappingTable& mappings, const rules::DecryptList& decrypt, const intercept::Uri& uri);

}  // namespace kelvo::proxy
