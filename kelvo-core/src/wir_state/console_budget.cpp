#include "wir_state/console_budget.h"

namespace kelvo::wir_state {

void enforce_global_budget(std::vector<DeviceEntry>& devices) {
  for (;;) {
    std::uint64_t total = 0;
    ConsoleBuffer* quietest = nullptr;
    std::uint64_t quietest_at = 0;
    for (auto& d : devices)
      for (auto& app : d.apps)
        for (auto& page : app.pages) {
          ConsoleBuffer& c = page.console;
          total += c.bytes();
          if (c.entries().empty()) continue;
          std::uint64_t newest = c.entries().back().received_at;
          if (!quietest || newest < quietest_at) {
            quietest = &c;
            quietest_at = newest;
          }
        }
    if (total <= kGlobalBudget || !quietest) return;
    quietest->clear();
  }
}

}  // namespace kelvo::wir_state
