#include "core/test_limits.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "log/log.h"

namespace kelvo::core {
namespace {

void apply_limit(const char* name, std::atomic<std::uint64_t>& limit) {
  const char* v = std::getenv(name);
  if (!v) return;
  const std::string_view text(v);
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    log::get("kelvo_core")->warn("{} ignored: not a number of milliseconds", name);
    return;
  }
  limit.store(ms);
  log::get("kelvo_core")->warn("{}={}: a limit for tests is in force", name, ms);
}

}  // namespace

void apply_test_limits(TrafficState& traffic, wir_state::Shared& wir) {
  apply_limit("KELVO_TEST_BREAKPOINT_TIMEOUT_MS", traffic.breakpoint_timeout_ms);
  apply_limit("KELVO_TEST_EVAL_TIMEOUT_MS", wir.eval_timeout_ms);
  apply_limit("KELVO_TEST_STALL_TIMEOUT_MS", traffic.stall_timeout_ms);
}

}  // namespace kelvo::core
