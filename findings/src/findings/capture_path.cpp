#include "findings/capture_path.h"

#include <algorithm>

namespace kelvo::findings::capture_path {
namespace {

const std::string kPushProfileThenObserve = "capture_path.push_profile_then_observe";
const std::string kNewRemoteFlowInWindow = "capture_path.new_remote_flow_in_window";
const std::string kDeviceSideNetworkCheck = "capture_path.device_side_network_check";
const std::string kPacRefetchAfterWifiCycle = "capture_path.pac_refetch_after_wifi_cycle";

TimeMs saturating_sub(TimeMs a, TimeMs b) { return a > b ? a - b : 0; }

SnapshotEvidence snapshot(std::string field, SnapshotValue value, TimeMs now) {
  return SnapshotEvidence{std::move(field), std::move(value), now};
}

// The last `kMaxFlowsNamed` flows of a list, last first.
std::vector<Evidence> name_last_flows(const std::vector<const FlowObservation*>& flows,
                                      std::optional<std::string> aspect) {
  std::vector<Evidence> out;
  std::size_t named = 0;
  for (auto it = flows.rbegin(); it != flows.rend() && named < kMaxFlowsNamed; ++it, ++named) {
    out.push_back(FlowEvidence{(*it)->flow_id, aspect});
  }
  return out;
}

// An event the service records the last time of: a fact with that time when it was seen,
// else a fact that it has not been seen since the service started.
struct Sighting {
  const char* seen_code;
  const char* field;
  const char* absent_code;
  const char* scope;
};

constexpr Sighting kProfilePush{"capture_path.profile_pushed", "profile_pushed_at",
                                "capture_path.profile_push_not_observed", "profile_push"};
constexpr Sighting kPacFetch{"capture_path.pac_fetched", "pac_fetched_at",
                             "capture_path.pac_fetch_not_observed", "pac_fetch"};
constexpr Sighting kCaDownload{"capture_path.ca_downloaded", "ca_downloaded_at",
                               "capture_path.ca_download_not_observed", "ca_download"};

// `seen_params` is built by the caller from the time, which is only read when present.
FactItem seen_or_absent(const Sighting& s, std::optional<TimeMs> at, Params seen_params,
                        TimeMs now, const CapturePathInputs& in) {
  if (at) return FactItem{s.seen_code, std::move(seen_params), {snapshot(s.field, *at, now)}};
  return FactItem{s.absent_code, NoParams{}, {AbsenceEvidence{s.scope, in.core_started_at, now}}};
}

std::optional<Item> endpoints(TimeMs now, const CapturePathInputs& in) {
  if (!in.proxy_port || !in.config_port) return std::nullopt;
  return FactItem{"capture_path.proxy_endpoints_ready",
                  EndpointParams{*in.proxy_port, *in.config_port},
                  {snapshot("proxy_port", std::uint64_t{*in.proxy_port}, now),
                   snapshot("config_port", std::uint64_t{*in.config_port}, now)}};
}

Item profile(TimeMs now, const CapturePathInputs& in) {
  const auto at = in.profile_pushed_at;
  return seen_or_absent(kProfilePush, at, ProfilePushParams{at.value_or(0), in.profile_generation},
                        now, in);
}

Item pac(TimeMs now, const CapturePathInputs& in) {
  const auto at = in.pac_fetched_at;
  // The configuration server cannot tell a phone from a desktop browser.
  PacFetchParams params{at.value_or(0), "unknown", in.pac_generation,
                        in.profile_generation != 0 && in.pac_generation == in.profile_generation};
  return seen_or_absent(kPacFetch, at, std::move(params), now, in);
}

Item ca(TimeMs now, const CapturePathInputs& in) {
  const auto at = in.ca_downloaded_at;
  return seen_or_absent(kCaDownload, at, AtParams{at.value_or(0)}, now, in);
}

Item flows_in_window(TimeMs now, TimeMs ws, const CapturePathInputs& in) {
  std::vector<const FlowObservation*> in_window;
  for (const auto& f : in.flows) {
    if (f.ts >= ws) in_window.push_back(&f);
  }
  std::vector<Evidence> evidence{WindowEvidence{ws, now}};
  if (in_window.empty()) {
    if (!in.recording_paused && in.observation_since < now) {
      evidence.push_back(AbsenceEvidence{"flows", std::max(ws, in.observation_since), now});
    }
  } else {
    auto named = name_last_flows(in_window, std::nullopt);
    evidence.insert(evidence.end(), named.begin(), named.end());
  }
  return FactItem{"capture_path.flows_in_window",
                  WindowParams{in_window.size(), kWindowMs, in.recording_paused},
                  std::move(evidence)};
}

Item remote_traffic(const std::vector<const FlowObservation*>& remote) {
  return FactItem{"capture_path.non_loopback_traffic_observed",
                  RemoteTrafficParams{remote.size(), remote.back()->ts},
                  name_last_flows(remote, "client_origin")};
}

UnknownItem routing_question(RoutingParams params, std::vector<Evidence> observed,
                             std::vector<std::string> would_decide) {
  return UnknownItem{"capture_path.device_routing_now", std::move(params), std::move(observed),
                     std::move(would_decide), std::nullopt};
}

// The open question, or nothing when a recent remote flow answers it.
std::optional<Item> device_routing_now(TimeMs now, TimeMs ws, const CapturePathInputs& in,
                                       const std::vector<const FlowObservation*>& remote) {
  using Reason = DeviceRoutingNowReason;
  if (in.profile_generation == 0) {
    return routing_question({Reason::ProfileNotPushed, std::nullopt, std::nullopt},
                            {snapshot("profile_generation", std::uint64_t{0}, now)},
                            {kPushProfileThenObserve});
  }
  if (!remote.empty()) {
    const FlowObservation& last = *remote.back();
    if (last.ts >= ws) return std::nullopt;
    std::vector<Evidence> observed{FlowEvidence{last.flow_id, "client_origin"}};
    const TimeMs since = std::max(ws, in.observation_since);
    if (!in.recording_paused && since < now) {
      observed.push_back(AbsenceEvidence{"non_loopback_flows", since, now});
    }
    std::optional<std::uint64_t> observed_for;
    // While paused, the time since the last remote flow was not all watched.
    if (!in.recording_paused) observed_for = saturating_sub(now, last.ts);
    return routing_question({Reason::StalePresence, observed_for, last.ts}, std::move(observed),
                            {kNewRemoteFlowInWindow, kDeviceSideNetworkCheck});
  }
  if (in.recording_paused) {
    return routing_question({Reason::Observing, std::nullopt, std::nullopt},
                            {snapshot("recording_paused", true, now)}, {kNewRemoteFlowInWindow});
  }
  const TimeMs start =
      std::max(in.observation_since, in.profile_pushed_at.value_or(in.core_started_at));
  const std::uint64_t watched = saturating_sub(now, start);
  std::vector<Evidence> observed{AbsenceEvidence{"non_loopback_flows", start, now}};
  if (watched >= kSettleMs) {
    return routing_question(
        {Reason::NoRemoteTrafficObserved, watched, std::nullopt}, std::move(observed),
        {kNewRemoteFlowInWindow, kDeviceSideNetworkCheck, kPacRefetchAfterWifiCycle});
  }
  return routing_question({Reason::Observing, watched, std::nullopt}, std::move(observed),
                          {kNewRemoteFlowInWindow});
}

}  // namespace

std::vector<Item> items(TimeMs now, const CapturePathInputs& in) {
  const TimeMs ws = saturating_sub(now, kWindowMs);
  std::vector<Item> out;
  if (auto item = endpoints(now, in)) out.push_back(std::move(*item));
  out.push_back(profile(now, in));
  out.push_back(pac(now, in));
  out.push_back(ca(now, in));
  out.push_back(flows_in_window(now, ws, in));

  std::vector<const FlowObservation*> remote;
  for (const auto& f : in.flows) {
    if (f.flow_id > in.profile_flow_watermark && !is_loopback(f.client_origin)) remote.push_back(&f);
  }
  if (!remote.empty()) out.push_back(remote_traffic(remote));
  if (auto item = device_routing_now(now, ws, in, remote)) out.push_back(std::move(*item));
  return out;
}

bool is_loopback(std::string_view origin) {
  std::string_view host;
  if (!origin.empty() && origin.front() == '[') {
    const auto close = origin.find(']');
    host = close == std::string_view::npos ? origin.substr(1) : origin.substr(1, close - 1);
  } else {
    host = origin.substr(0, origin.find(':'));
  }
  return host.starts_with("127.") || host == "localhost" || host == "::1" ||
         host.starts_with("::ffff:127.");
}

}  // namespace kelvo::findings::capture_path
