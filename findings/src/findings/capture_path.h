#pragma once
// The "capture_path" domain: does device traffic reach the proxy right now?

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "findings/report.h"

namespace kelvo::findings {

// One stored flow as the checks see it.
struct FlowObservation {
  std::string client_origin;  // "host:port" or "[address]:port"
  std::uint64_t flow_id = 0;
  TimeMs ts = 0;              // when the flow began
};

// A snapshot of the service's state, filled by the caller for each report.
struct CapturePathInputs {
  std::optional<TimeMs> profile_pushed_at;
  std::optional<TimeMs> pac_fetched_at;
  std::optional<TimeMs> ca_downloaded_at;
  std::vector<FlowObservation> flows;  // oldest first
  TimeMs core_started_at = 0;
  std::uint64_t profile_generation = 0;      // 0: no profile ever pushed
  std::uint64_t profile_flow_watermark = 0;  // flows above this id began after the last push
  std::uint64_t pac_generation = 0;          // profile generation when the PAC was last served
  TimeMs observation_since = 0;              // the store holds every flow begun from here on
  std::optional<std::uint16_t> proxy_port;
  std::optional<std::uint16_t> config_port;
  bool recording_paused = false;
};

namespace capture_path {

inline constexpr std::string_view kDomain = "capture_path";
inline constexpr std::uint64_t kWindowMs = 60000;
inline constexpr std::size_t kMaxFlowsNamed = 3;
inline constexpr std::uint64_t kSettleMs = 60000;  // silence that ends "observing"

std::vector<Item> items(TimeMs now, const CapturePathInputs& inputs);

// Byte-exact test on the host part of an origin; no address parsing.
bool is_loopback(std::string_view origin);

}  // namespace capture_path
}  // namespace kelvo::findings
