// "flow.list" and "flow.getDetail": the captured traffic, credential-masked for MCP clients
// whose policy says so. Bodies are never masked. Each answer is built under one lock of the
// flow store, so it belongs to one moment of it.
#include "flows/flows.h"
#include "ipc/method_groups.h"
#include "ipc/params.h"
#include "masking/masking.h"
#include "protocol/base64.h"

namespace kelvo::ipc {
namespace {

using nlohmann::json;

json summary_json(FlowSummary s, bool mask) {
  if (mask) {
    s.path = masking::mask_url_query(s.path);
    if (s.error) s.error->message = masking::mask_error_message(s.error->message);
  }
  return s.to_json();
}

json headers_json(const HeaderPairs& headers, bool mask) {
  json out = json::array();
  for (const auto& [name, value] : mask ? masking::mask_headers(headers) : headers) out.push_back({name, value});
  return out;
}

Reply flow_list(Call& call) {
  auto p = read_params<ListParams>(call.params);
  if (!p) return bad_params(p.error);
  const ListParams& lp = *p.value;
  const bool filtered = lp.host || lp.path_contains || lp.method || lp.status || lp.newest_first;

  std::vector<FlowSummary> flows;
  std::optional<std::uint64_t> matched;
  std::uint64_t watermark = 0;
  {
    auto store = call.state.flow_store.lock();
    if (filtered) {
      FlowFilter f{lp.host, lp.path_contains, lp.method, lp.status,
                   call.mask ? &masking::mask_url_query : nullptr};
      auto listing = store->list_filtered(lp.since_seq, lp.limit, f, lp.newest_first);
      flows = std::move(listing.flows);
      matched = listing.matched_total;
    } else {
      flows = store->list_since(lp.since_seq, lp.limit);
    }
    watermark = store->last_seq();
  }
  json list = json::array();
  for (auto& s : flows) list.push_back(summary_json(std::move(s), call.mask));
  json result = {{"flows", std::move(list)}, {"watermark", watermark}};
  if (matched) result["matchedTotal"] = *matched;
  return Reply::ok(std::move(result));
}

Reply flow_get_detail(Call& call) {
  auto p = read_params<DetailParams>(call.params);
  if (!p) return bad_params(p.error);
  const std::uint64_t id = p.value->flow_id;
  auto store = call.state.flow_store.lock();
  const Flow* f = store->detail(id);
  if (!f) return Reply::fail("not_found", "flow " + std::to_string(id));
  return Reply::ok({{"summary", summary_json(FlowSummary::from(*f), call.mask)},
                    {"reqHeaders", headers_json(f->req_headers, call.mask)},
                    {"respHeaders", headers_json(f->resp_headers, call.mask)},
                    {"reqBodyB64", base64::encode(f->req_body.data)},
                    {"respBodyB64", base64::encode(f->resp_body.data)},
                    {"reqBodyMeta", body_meta_json(f->req_body)},
                    {"respBodyMeta", body_meta_json(f->resp_body)}});
}

}  // namespace

void add_flow_methods(MethodTable& table) {
  table.add("flow.list", flow_list);
  table.add("flow.getDetail", flow_get_detail);
}

}  // namespace kelvo::ipc
