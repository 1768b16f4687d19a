// "upstream.probe": the TLS probe under the service's probe time limit. It waits for the
// probe without holding any lock; the connection's other traffic waits meanwhile.
#include <chrono>

#include "ipc/methods_probe.h"
#include "ipc/params.h"
#include "tls/probe.h"

namespace kelvo::ipc {
namespace {

kasync::awaitable<Reply> upstream_probe(Call& call) {
  auto p = read_params<ProbeParams>(call.params);
  if (!p) co_return bad_params(p.error());
  const std::chrono::milliseconds limit(call.state.probe_timeout_ms.load());
  std::string host = p->host;
  auto out = co_await tls::probe_upstream(std::move(host), p->port, limit);
  if (!out.result) co_return Reply::fail("probe_failed", out.error);
  co_return Reply::ok(out.result->to_json());
}

}  // namespace

void add_probe_methods(MethodTable& table) { table.add_async("upstream.probe", upstream_probe); }

}  // namespace kelvo::ipc
