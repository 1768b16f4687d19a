#pragma once
// The mapping table's rewrite of a request's URI to another host.
#include <cstdint>
#include <optional>
#include <string>

#include "intercept/message.h"
#include "proxy/target.h"
#include "rules/mappings.h"

namespace kelvo::proxy {

// The last host a connection looked up in the mapping table, what it found, and the table's
// version then: a connection's requests nearly always name one host, and while the table is
// unchanged its answer is the same, without taking the table's lock.
struct MappingMemo {
  bool valid = false;
  std::uint64_t version = 0;
  std::string host;
  std::optional<rules::Target> target;
};

// Maps the road's client URL into `req.uri`; the road's mapping id follows. With a memo, the
// table is asked only when the host or the table has changed since the memo's lookup.
void map_host(TrafficState& state, intercept::Request& req, RequestRoad& road, MappingMemo* memo = nullptr);

}  // namespace kelvo::proxy
