#pragma once
// The console batcher: every 50 ms, the console entries that attached live pages received
// since the last tick go out on the console bus as "wir.consoleBatch" lines, cut so that a
// line stays within BATCH_BYTES_MAX where it can, and marked with a gap when entries left a
// buffer before they could be sent.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wir_manager/bridge_handles.h"
#include "wir_state/registry_types.h"

namespace kelvo::wir_manager {

inline constexpr std::size_t kBatchBytesMax = 262144;
inline constexpr std::size_t kBatchEntriesMax = 500;
inline constexpr std::chrono::milliseconds kBatchPeriod{50};

struct BatchPlan {
  std::string handle;
  bool gap_before = false;
  std::uint64_t dropped_count = 0;  // meaningful with gap_before
  std::vector<wir_state::ConsoleEntry> entries;
};

// Page handle -> seq of the last entry put into a batch; a page without one counts as 0.
using BatchCursors = std::unordered_map<std::string, std::uint64_t>;

// Plans the batches of every attached live page with entries past its cursor, in registry
// order, and moves the cursors. Run under the registry lock; the plans are copies.
std::vector<BatchPlan> plan_batches(const std::vector<wir_state::DeviceEntry>& devices, BatchCursors& cursors);

std::string serialize_console_batch(std::string_view handle, bool gap_before, std::uint64_t dropped_count,
                                    std::span<const wir_state::ConsoleEntry> entries);

// One line, or halves (recursively) while a line of two or more entries is longer than
// BATCH_BYTES_MAX; only the first line can carry the gap.
std::vector<std::string> split_batch_to_encoded_cap(std::string_view handle, bool gap_before,
                                                    std::uint64_t dropped_count,
                                                    std::span<const wir_state::ConsoleEntry> entries);

// The batcher's own state: its cursors and the inspection generation they belong to.
struct Batcher {
  BatchCursors cursors;
  std::uint64_t seen_generation = 0;

  // One tick: forgets the cursors when the generation moved, plans under the registry lock
  // and hands the lines to `send`, in order, outside the lock.
  void tick(wir_state::Shared& wir, const std::function<void(std::string)>& send);
};

// Until the service shuts down.
async::awaitable<void> run_batcher(BridgeHandles bridge);

}  // namespace kelvo::wir_manager
