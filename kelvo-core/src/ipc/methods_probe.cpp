// "upstream.probe": the TLS probe under the service's probe time limit. It waits for the
// probe without holding any lock; the connection's other traffic waits meanwhile.
#include <chrono>

#include "ipc/method_groups.h"
#include "ipc/params.h"
#include "state/control_state.h"
#include "tls/probe.h"

namespace kelvo::ipc {
namespace {

async::awaitable<Reply> upstream_probe(std::shared_ptr<ControlState> state, Call& call) {
  auto p = read_params<ProbeParams>(call.params);
  if (!p) co_return bad_params(p.error());
  const std::chrono::milliseconds limit(state->probe_timeout_ms.load());
  std::string host = p->host;
  auto out = co_await tls::probe_upstream(std::move(host), p->port, limit);
  if (!out) co_return Reply::fail("probe_failed", out.error());
  co_return Reply::ok(out->to_json());
}

}  // namespace

MethodGroup<ControlState> probe_methods() {
  MethodGroup<ControlState> group;
  group.add_async("upstream.probe", upstream_probe);
  return group;
}

}  // namespace kelvo::ipc
