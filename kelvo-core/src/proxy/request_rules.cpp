#include "proxy/request_rules.h"

#include "proxy/breakpoint_hold.h"
#include "proxy/host_map.h"

namespace kelvo::proxy {

bool request_rules_idle(const Recorder& rec) {
  const TrafficState& state = rec.state();
  return state.rewrite_list.idle() && (!rec.recorded() || state.breakpoint_list.idle());
}

awaitable<std::optional<intercept::Response>> apply_request_rules(const Recorder& rec, intercept::Request& req,
                                                                  RequestRoad& road) {
  TrafficState& state = rec.state();
  if (!state.rewrite_list.idle()) {
    std::vector<std::string> rewritten;
    {
      auto rules = state.rewrite_list.read();
      rewritten = rules->apply_request_headers(road.target.host, road.target.path, req.method, req.headers);
    }
    for (const auto& id : rewritten) rec.mark("rewrite:" + id);
  }

  if (!rec.recorded() || state.breakpoint_list.idle()) co_return std::nullopt;
  bool wants = false;
  {
    auto bps = state.breakpoint_list.read();
    wants = bps->wants_request_break(road.target.host, road.target.path, req.method);
  }
  if (!wants) co_return std::nullopt;
  auto held = co_await hold_request_breakpoint(state, req, road.client_url, *rec.flow());
  if (held.answer) co_return std::move(held.answer);
  if (held.url_edited) {
    road.client_url = req.uri;
    map_host(state, req, road);
  }
  road.target = target_of(road.client_url, req.method);
  co_return std::nullopt;
}

}  // namespace kelvo::proxy
