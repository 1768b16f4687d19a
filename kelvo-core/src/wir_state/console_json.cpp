#include "wir_state/console_json.h"

#include <chrono>

#include <cstdio>

namespace kelvo::wir_state {

std::string utc_millis_text(std::uint64_t ms) {
  using namespace std::chrono;
  const sys_days day{floor<days>(milliseconds(ms))};
  const year_month_day ymd{day};
  const auto in_day = milliseconds(ms) - duration_cast<milliseconds>(day.time_since_epoch());
  const auto h = duration_cast<hours>(in_day);
  const auto m = duration_cast<minutes>(in_day - h);
  const auto s = duration_cast<seconds>(in_day - h - m);
  const auto milli = in_day - h - m - s;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()),
                static_cast<int>(m.count()), static_cast<int>(s.count()), static_cast<int>(milli.count()));
  return buf;
}

nlohmann::json console_entry_to_json(const ConsoleEntry& e) {
  nlohmann::json j = {
      {"kind", e.is_navigation() ? "navigation" : "message"},
      {"line", e.line ? nlohmann::json(*e.line) : nlohmann::json(nullptr)},
      {"navGen", e.nav_gen},
      {"pageUrlAtCapture", e.page_url_at_capture},
      {"receivedAt", utc_millis_text(e.received_at)},
      {"seq", e.seq},
      {"sourceUrl", e.source_url ? nlohmann::json(*e.source_url) : nlohmann::json(nullptr)},
      {"text", e.text},
      {"textTruncated", e.text_truncated},
  };
  if (e.level) j["level"] = *e.level;
  return j;
}

}  // namespace kelvo::wir_state
