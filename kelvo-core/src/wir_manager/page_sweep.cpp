#include "wir_manager/page_sweep.h"

#include "protocol/protocol.h"
#include "wir_manager/periodic.h"

namespace kelvo::wir_manager {

std::vector<std::string> sweep_pages(wir_state::Shared& wir, wir_state::Instant now) {
  std::vector<std::string> gone;
  {
    auto reg = wir.registry.lock();
    gone = reg->sweep(now);
  }
  std::vector<std::string> lines;
  lines.reserve(gone.size());
  for (const std::string& handle : gone)
    lines.push_back(protocol::notify("wir.pageStateChanged", {{"pageHandle", handle}, {"state", "gone"}}));
  return lines;
}

async::awaitable<void> run_sweep(BridgeHandles bridge) {
  auto each = [&bridge] {
    for (std::string& line : sweep_pages(*bridge.wir, std::chrono::steady_clock::now())) bridge.events->emit(std::move(line));
  };
  auto loop = every(kSweepPeriod, bridge.shutdown, each);
  co_await std::move(loop);
}

}  // namespace kelvo::wir_manager
