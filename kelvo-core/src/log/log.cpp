#include "log/log.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace kelvo::log {
namespace {

std::mutex g_mutex;
spdlog::sink_ptr g_sink;

spdlog::sink_ptr sink_locked() {
  if (!g_sink) {
    const char* no_color = std::getenv("NO_COLOR");
    auto mode = (no_color && *no_color) ? spdlog::color_mode::never : spdlog::color_mode::always;
    auto s = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    g_sink = s;
  }
  return g_sink;
}

bool is_level(std::string_view s) {
  for (auto name : {"trace", "debug", "info", "warn", "warning", "err", "error", "critical", "off"})
    if (s == name) return true;
  return false;
}

}  // namespace

bool filter_is_valid(std::string_view spec) {
  if (spec.empty()) return false;
  std::size_t start = 0;
  while (start <= spec.size()) {
    auto end = spec.find(',', start);
    auto item = spec.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto eq = item.find('=');
    auto level = eq == std::string_view::npos ? item : item.substr(eq + 1);
    if (eq == 0 || !is_level(level)) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

void init() {
  {
    std::lock_guard lock(g_mutex);
    sink_locked();
  }
  // The proxy framework logs through spdlog's default logger: its lines join ours on stderr.
  spdlog::set_default_logger(get("kelvo_intercept"));
  spdlog::set_level(spdlog::level::info);
  const char* env = std::getenv("SPDLOG_LEVEL");
  if (env && filter_is_valid(env)) spdlog::cfg::load_env_levels();
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  std::string name(target);
  std::lock_guard lock(g_mutex);
  if (auto l = spdlog::get(name)) return l;
  auto l = std::make_shared<spdlog::logger>(name, sink_locked());
  spdlog::initialize_logger(l);
  l->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v",
                                                                spdlog::pattern_time_type::utc));
  return l;
}

}  // namespace kelvo::log
