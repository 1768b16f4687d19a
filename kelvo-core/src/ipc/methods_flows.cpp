// "flow.list" and "flow.getDetail": the captured traffic, credential-masked for MCP clients
// whose policy says so (bodies too: credential members of JSON and form bodies, before the
// bridge cuts them to what the agent asked for). Each answer is taken under one lock of the
// flow store, so it belongs to one moment of it, and encoded after the lock is released.
#include "flows/flows.h"
#include "ipc/method_groups.h"
#include "ipc/params.h"
#include "masking/body.h"
#include "masking/masking.h"
#include "protocol/base64.h"
#include "state/traffic_state.h"

namespace kelvo::ipc {
namespace {

using nlohmann::json;

flows::FlowSummary masked(flows::FlowSummary s, bool mask) {
  if (mask) {
    s.path = masking::mask_url_query(s.path);
    if (s.error) s.error->message = masking::mask_error_message(s.error->message);
  }
  return s;
}

json headers_json(const protocol::HeaderPairs& headers, bool mask) {
  json out = json::array();
  for (const auto& [name, value] : mask ? masking::mask_headers(headers) : headers) out.push_back({name, value});
  return out;
}

std::string body_b64(const flows::BodyBuf& body, const protocol::HeaderPairs& headers, bool mask) {
  if (!mask) return protocol::base64_encode(body.data);
  const std::string type = flows::first_header(headers, "content-type").value_or("");
  return protocol::base64_encode(masking::mask_body(body.data, type, body.truncated));
}

Reply flow_list(TrafficState& state, Call& call) {
  auto p = read_params<ListParams>(call.params);
  if (!p) return bad_params(p.error());
  const ListParams& lp = *p;
  const bool filtered = lp.host || lp.path_contains || lp.method || lp.status || lp.newest_first;

  std::vector<flows::FlowSummary> flows;
  std::optional<std::uint64_t> matched;
  std::uint64_t watermark = 0;
  {
    auto store = state.flow_store.lock();
    if (filtered) {
      flows::FlowFilter f{lp.host, lp.path_contains, lp.method, lp.status,
                   call.mask ? &masking::mask_url_query : nullptr};
      auto listing = store->list_filtered(lp.since_seq, lp.limit, f, lp.newest_first);
      flows = std::move(listing.flows);
      matched = listing.matched_total;
    } else {
      flows = store->list_since(lp.since_seq, lp.limit);
    }
    watermark = store->last_seq();
  }
  // Written as text straight away: thousands of summaries as generic values cost several times
  // what the store's listing does.
  std::string text;
  text.reserve(64 + flows.size() * 512);
  text += "{\"flows\":[";
  for (std::size_t i = 0; i < flows.size(); ++i) {
    if (i > 0) text.push_back(',');
    if (call.mask) {
      masked(std::move(flows[i]), true).append_json(text);
    } else {
      flows[i].append_json(text);
    }
  }
  text.push_back(']');
  if (matched) text += ",\"matchedTotal\":" + std::to_string(*matched);
  text += ",\"watermark\":" + std::to_string(watermark) + "}";
  return Reply::ok_text(std::move(text));
}

Reply flow_get_detail(TrafficState& state, Call& call) {
  auto p = read_params<DetailParams>(call.params);
  if (!p) return bad_params(p.error());
  const std::uint64_t id = p->flow_id;
  std::optional<flows::Flow> copy;
  {
    // A copy is cheap next to the encoding, which would hold every proxy thread up meanwhile.
    auto store = state.flow_store.lock();
    if (const flows::Flow* f = store->detail(id)) copy.emplace(*f);
  }
  if (!copy) return Reply::fail("not_found", "flow " + std::to_string(id));
  const flows::Flow& f = *copy;
  return Reply::ok({{"summary", masked(flows::FlowSummary::from(f), call.mask).to_json()},
                    {"reqHeaders", headers_json(f.req_headers, call.mask)},
                    {"respHeaders", headers_json(f.resp_headers, call.mask)},
                    {"reqBodyB64", body_b64(f.req_body, f.req_headers, call.mask)},
                    {"respBodyB64", body_b64(f.resp_body, f.resp_headers, call.mask)},
                    {"reqBodyMeta", flows::body_meta_json(f.req_body)},
                    {"respBodyMeta", flows::body_meta_json(f.resp_body)}});
}

}  // namespace

MethodGroup<TrafficState> flow_methods() {
  MethodGroup<TrafficState> group;
  group.add("flow.list", flow_list);
  group.add("flow.getDetail", flow_get_detail);
  return group;
}

}  // namespace kelvo::ipc
