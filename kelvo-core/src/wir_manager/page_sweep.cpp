#include "wir_manager/page_sweep.h"

#include "protocol/protocol.h"
#include "wir_manager/periodic.h"

namespace kelvo::wir_manager {

std::vector<std::string> sweep_pages(AppState& state, Instant now) {
  std::vector<std::string> gone;
  {
    auto reg = state.wir_shared.lock();
    gone = reg->sweep(now);
  }
  std::vector<std::string> lines;
  lines.reserve(gone.size());
  for (const std::string& handle : gone)
    lines.push_back(protocol::notify("wir.pageStateChanged", {{"pageHandle", handle}, {"state", "gone"}}));
  return lines;
}

kasync::awaitable<void> run_sweep(std::shared_ptr<AppState> state) {
  auto each = [&state] {
    for (std::string& line : sweep_pages(*state, std::chrono::steady_clock::now())) state->emit(std::move(line));
  };
  auto loop = every(kSweepPeriod, state->shutdown_token, each);
  co_await std::move(loop);
}

}  // namespace kelvo::wir_manager
