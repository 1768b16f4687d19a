#include "wir_manager/console_batcher.h"

#include <algorithm>

#include "log/log.h"
#include "wir_manager/wir_log.h"
#include "protocol/protocol.h"
#include "wir_manager/periodic.h"
#include "wir_state/console_json.h"

namespace kelvo::wir_manager {
namespace {

// Cuts [from, end) front to back: a batch takes its first entry whatever its size, then more
// while it holds fewer than 500 and their estimated size stays within the cap.
template <class It>
void cut_into_plans(const std::string& handle, It from, It end, bool gap, std::uint64_t dropped,
                    std::vector<BatchPlan>& out) {
  bool first = true;
  while (from != end) {
    BatchPlan plan{handle, first && gap, first && gap ? dropped : 0, {}};
    std::uint64_t size = 0;
    do {
      size += from->cost();
      plan.entries.push_back(*from);
      ++from;
    } while (from != end && plan.entries.size() < kBatchEntriesMax && size + from->cost() <= kBatchBytesMax);
    out.push_back(std::move(plan));
    first = false;
  }
}

}  // namespace

std::vector<BatchPlan> plan_batches(const std::vector<wir_state::DeviceEntry>& devices, BatchCursors& cursors) {
  std::vector<BatchPlan> plans;
  for (const wir_state::DeviceEntry& device : devices)
    for (const wir_state::AppEntry& app : device.apps)
      for (const wir_state::PageEntry& page : app.pages) {
        if (!page.attached || !page.state.is_live()) continue;
        const auto& held = page.console.entries();
        auto found = cursors.find(page.handle);
        const std::uint64_t c = found == cursors.end() ? 0 : found->second;
        const std::uint64_t last = page.console.next_seq() == 0 ? 0 : page.console.next_seq() - 1;
        if (last <= c || held.empty()) continue;
        const std::uint64_t oldest = held.front().seq;
        const std::uint64_t from = std::max(oldest, c + 1);
        const bool gap = c + 1 < oldest;
        const std::uint64_t dropped = gap ? oldest - c - 1 : 0;
        auto start = std::lower_bound(held.begin(), held.end(), from,
                                      [](const wir_state::ConsoleEntry& e, std::uint64_t s) { return e.seq < s; });
        if (start == held.end()) continue;
        cut_into_plans(page.handle, start, held.end(), gap, dropped, plans);
        cursors[page.handle] = held.back().seq;
      }
  return plans;
}

std::string serialize_console_batch(std::string_view handle, bool gap_before, std::uint64_t dropped_count,
                                    std::span<const wir_state::ConsoleEntry> entries) {
  nlohmann::json messages = nlohmann::json::array();
  for (const wir_state::ConsoleEntry& e : entries) messages.push_back(wir_state::console_entry_to_json(e));
  nlohmann::json params = {
      {"gapBefore", gap_before ? nlohmann::json{{"droppedCount", dropped_count}} : nlohmann::json(nullptr)},
      {"messages", std::move(messages)},
      {"pageHandle", handle},
  };
  return protocol::notify("wir.consoleBatch", params);
}

std::vector<std::string> split_batch_to_encoded_cap(std::string_view handle, bool gap_before,
                                                    std::uint64_t dropped_count,
                                                    std::span<const wir_state::ConsoleEntry> entries) {
  std::string line = serialize_console_batch(handle, gap_before, dropped_count, entries);
  if (line.size() <= kBatchBytesMax) return {std::move(line)};
  if (entries.size() >= 2) {
    const std::size_t k = entries.size() / 2;
    auto lines = split_batch_to_encoded_cap(handle, gap_before, dropped_count, entries.first(k));
    auto rest = split_batch_to_encoded_cap(handle, false, 0, entries.subspan(k));
    lines.insert(lines.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    return lines;
  }
  logger()->warn("single console entry exceeds BATCH_BYTES_MAX encoded ({} bytes, page {}); emitting alone",
                 line.size(), handle);
  return {std::move(line)};
}

void Batcher::tick(wir_state::Shared& wir, const std::function<void(std::string)>& send) {
  const std::uint64_t g = wir.inspection_generation.load();
  if (g != seen_generation) {
    cursors.clear();
    seen_generation = g;
  }
  std::vector<BatchPlan> plans;
  {
    auto reg = wir.registry.lock();
    plans = plan_batches(reg->devices, cursors);
  }
  // Plan by plan, each copy let go once its lines are out: a flood across many pages never
  // holds its copies and all of its lines at once.
  for (BatchPlan& p : plans) {
    auto lines = split_batch_to_encoded_cap(p.handle, p.gap_before, p.dropped_count, p.entries);
    std::vector<wir_state::ConsoleEntry>().swap(p.entries);
    for (std::string& line : lines) send(std::move(line));
  }
}

async::awaitable<void> run_batcher(BridgeHandles bridge) {
  Batcher batcher;
  batcher.seen_generation = bridge.wir->inspection_generation.load();
  const std::function<void(std::string)> send = [&bridge](std::string line) { bridge.wir->console_bus.send(std::move(line)); };
  auto each = [&batcher, &bridge, &send] { batcher.tick(*bridge.wir, send); };
  auto loop = every(kBatchPeriod, bridge.shutdown, each);
  co_await std::move(loop);
}

}  // namespace kelvo::wir_manager
