#include "proxy/host_map.h"

namespace kelvo::proxy {

void map_host(TrafficState& state, intercept::Request& req, RequestRoad& road, MappingMemo* memo) {
  road.mapping_id.reset();
  const intercept::Uri& url = road.client_url;
  // Put together from the parts, not printed and parsed again: this runs for every request.
  // A target that is neither a path nor a query ("*") is not mapped.
  if (!url.has_authority() || !(url.path_and_query.empty() || url.path_and_query.front() == '/' ||
                                url.path_and_query.front() == '?'))
    return;
  // The version is read before the table: a replacement in between is seen next time.
  MappingMemo once;
  if (!memo) memo = &once;
  const std::string_view host = url.host();
  const std::uint64_t version = state.mapping_table.version();
  if (!memo->valid || memo->version != version || memo->host != host) {
    auto table = state.mapping_table.read();
    const rules::Target* t = table->target_for(host);
    memo->target = t ? std::optional<rules::Target>(*t) : std::nullopt;
    memo->host.assign(host);
    memo->version = version;
    memo->valid = true;
  }
  if (!memo->target) return;
  intercept::Uri mapped;
  mapped.scheme = memo->target->scheme;
  mapped.authority = memo->target->authority;
  road.mapping_id = memo->target->mapping_id;
  mapped.path_and_query = url.path_and_query.empty() ? "/" : url.path_and_query;
  req.uri = std::move(mapped);
}

}  // namespace kelvo::proxy
