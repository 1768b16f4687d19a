#include "findings/generate_report.h"

#include <gtest/gtest.h>

#include "findings/test_text.h"

namespace kelvo::findings {
namespace {

using test::compact;

constexpr TimeMs kStart = 1700000000000;

// A service that has just started listening on its default ports.
CapturePathInputs fresh() {
  CapturePathInputs in;
  in.core_started_at = kStart;
  in.observation_since = kStart;
  in.proxy_port = 9400;
  in.config_port = 9401;
  return in;
}

// Two loopback flows, then a profile push, the CA and PAC fetched by the phone, and
// two flows from the phone.
CapturePathInputs live() {
  CapturePathInputs in = fresh();
  in.flows = {{"127.0.0.1:0", 1, kStart + 5000},
              {"127.0.0.1:51000", 2, kStart + 8000},
              {"192.168.1.23:50412", 3, kStart + 70000},
              {"192.168.1.23:50413", 4, kStart + 90000}};
  in.profile_pushed_at = kStart + 10000;
  in.profile_generation = 1;
  in.profile_flow_watermark = 2;
  in.ca_downloaded_at = kStart + 15000;
  in.pac_fetched_at = kStart + 20000;
  in.pac_generation = 1;
  return in;
}

std::string report_text(TimeMs now, const CapturePathInputs& in) {
  return generate_report(now, {0, 1, 2}, in).serialize().dump();
}

const char* const kEndpoints = R"(
  {"code": "capture_path.proxy_endpoints_ready",
   "evidence": [{"field": "proxy_port", "kind": "snapshot", "observedAt": NOW, "value": 9400},
                {"field": "config_port", "kind": "snapshot", "observedAt": NOW, "value": 9401}],
   "level": "fact",
   "params": {"configPort": 9401, "proxyPort": 9400}})";

// The profile, PAC and CA facts of live(), the same at any later time.
const char* const kLiveSetup = R"(
  {"code": "capture_path.profile_pushed",
   "evidence": [{"field": "profile_pushed_at", "kind": "snapshot", "observedAt": NOW,
                 "value": 1700000010000}],
   "level": "fact", "params": {"at": 1700000010000, "generation": 1}},
  {"code": "capture_path.pac_fetched",
   "evidence": [{"field": "pac_fetched_at", "kind": "snapshot", "observedAt": NOW,
                 "value": 1700000020000}],
   "level": "fact",
   "params": {"at": 1700000020000, "client": "unknown", "generation": 1,
              "isLatestGeneration": true}},
  {"code": "capture_path.ca_downloaded",
   "evidence": [{"field": "ca_downloaded_at", "kind": "snapshot", "observedAt": NOW,
                 "value": 1700000015000}],
   "level": "fact", "params": {"at": 1700000015000}})";

// The phone's two flows since the push, whether or not they are still in the window.
const char* const kLiveRemote = R"(
  {"code": "capture_path.non_loopback_traffic_observed",
   "evidence": [{"aspect": "client_origin", "flowId": 4, "kind": "flow"},
                {"aspect": "client_origin", "flowId": 3, "kind": "flow"}],
   "level": "fact", "params": {"count": 2, "lastAt": 1700000090000}})";

void replace_all(std::string& text, const std::string& name, const std::string& value) {
  for (std::size_t at; (at = text.find(name)) != std::string::npos;) {
    text.replace(at, name.size(), value);
  }
}

// The golden texts name the shared pieces above in capitals and write the report's
// time as NOW.
std::string golden(std::string text, TimeMs now) {
  text = compact(std::move(text));
  replace_all(text, "ENDPOINTS", compact(kEndpoints));
  replace_all(text, "LIVE_SETUP", compact(kLiveSetup));
  replace_all(text, "LIVE_REMOTE", compact(kLiveRemote));
  replace_all(text, "NOW", std::to_string(now));
  return text;
}

TEST(GenerateReport, FreshService) {
  const TimeMs now = kStart + 100000;
  EXPECT_EQ(report_text(now, fresh()), golden(R"({
    "domains": ["capture_path"],
    "gatedDomains": [],
    "generatedAt": NOW,
    "items": [
      ENDPOINTS,
      {"code": "capture_path.profile_push_not_observed",
       "evidence": [{"end": NOW, "kind": "absence", "scope": "profile_push", "start": 1700000000000}],
       "level": "fact", "params": {}},
      {"code": "capture_path.pac_fetch_not_observed",
       "evidence": [{"end": NOW, "kind": "absence", "scope": "pac_fetch", "start": 1700000000000}],
       "level": "fact", "params": {}},
      {"code": "capture_path.ca_download_not_observed",
       "evidence": [{"end": NOW, "kind": "absence", "scope": "ca_download", "start": 1700000000000}],
       "level": "fact", "params": {}},
      {"code": "capture_path.flows_in_window",
       "evidence": [{"end": NOW, "kind": "window", "start": 1700000040000},
                    {"end": NOW, "kind": "absence", "scope": "flows", "start": 1700000040000}],
       "level": "fact",
       "params": {"count": 0, "recordingPaused": false, "windowMs": 60000}},
      {"level": "unknown",
       "observed": [{"field": "profile_generation", "kind": "snapshot", "observedAt": NOW, "value": 0}],
       "params": {"reason": "profile_not_pushed"},
       "question": "capture_path.device_routing_now",
       "wouldDecide": ["capture_path.push_profile_then_observe"]}
    ],
    "schemaVersion": 1
  })", now));
}

TEST(GenerateReport, LiveServiceAnswersTheQuestion) {
  const TimeMs now = kStart + 100000;  // the phone's last flow is 10 s old
  EXPECT_EQ(report_text(now, live()), golden(R"({
    "domains": ["capture_path"],
    "gatedDomains": [],
    "generatedAt": NOW,
    "items": [
      ENDPOINTS,
      LIVE_SETUP,
      {"code": "capture_path.flows_in_window",
       "evidence": [{"end": NOW, "kind": "window", "start": 1700000040000},
                    {"flowId": 4, "kind": "flow"}, {"flowId": 3, "kind": "flow"}],
       "level": "fact",
       "params": {"count": 2, "recordingPaused": false, "windowMs": 60000}},
      LIVE_REMOTE
    ],
    "schemaVersion": 1
  })", now));
}

TEST(GenerateReport, StaleServiceReopensTheQuestion) {
  const TimeMs now = kStart + 300000;  // the phone went quiet 210 s ago
  EXPECT_EQ(report_text(now, live()), golden(R"({
    "domains": ["capture_path"],
    "gatedDomains": [],
    "generatedAt": NOW,
    "items": [
      ENDPOINTS,
      LIVE_SETUP,
      {"code": "capture_path.flows_in_window",
       "evidence": [{"end": NOW, "kind": "window", "start": 1700000240000},
                    {"end": NOW, "kind": "absence", "scope": "flows", "start": 1700000240000}],
       "level": "fact",
       "params": {"count": 0, "recordingPaused": false, "windowMs": 60000}},
      LIVE_REMOTE,
      {"level": "unknown",
       "observed": [{"aspect": "client_origin", "flowId": 4, "kind": "flow"},
                    {"end": NOW, "kind": "absence", "scope": "non_loopback_flows",
                     "start": 1700000240000}],
       "params": {"lastRemoteAt": 1700000090000, "observedForMs": 210000,
                  "reason": "stale_presence"},
       "question": "capture_path.device_routing_now",
       "wouldDecide": ["capture_path.new_remote_flow_in_window",
                       "capture_path.device_side_network_check"]}
    ],
    "schemaVersion": 1
  })", now));
}

// A profile pushed and then nothing: one millisecond short of a minute is still
// "observing"; a full minute of silence is "no_remote_traffic_observed".
const char* const kPushedThenSilent = R"({
    "domains": ["capture_path"],
    "gatedDomains": [],
    "generatedAt": NOW,
    "items": [
      ENDPOINTS,
      {"code": "capture_path.profile_pushed",
       "evidence": [{"field": "profile_pushed_at", "kind": "snapshot", "observedAt": NOW,
                     "value": 1700000010000}],
       "level": "fact", "params": {"at": 1700000010000, "generation": 1}},
      {"code": "capture_path.pac_fetch_not_observed",
       "evidence": [{"end": NOW, "kind": "absence", "scope": "pac_fetch", "start": 1700000000000}],
       "level": "fact", "params": {}},
      {"code": "capture_path.ca_download_not_observed",
       "evidence": [{"end": NOW, "kind": "absence", "scope": "ca_download", "start": 1700000000000}],
       "level": "fact", "params": {}},
      {"code": "capture_path.flows_in_window",
       "evidence": [{"end": NOW, "kind": "window", "start": WINDOW_START},
                    {"end": NOW, "kind": "absence", "scope": "flows", "start": WINDOW_START}],
       "level": "fact",
       "params": {"count": 0, "recordingPaused": false, "windowMs": 60000}},
      {"level": "unknown",
       "observed": [{"end": NOW, "kind": "absence", "scope": "non_loopback_flows",
                     "start": 1700000010000}],
       "params": QUESTION
    ],
    "schemaVersion": 1
  })";

std::string pushed_then_silent(TimeMs now, const std::string& question) {
  std::string text = kPushedThenSilent;
  replace_all(text, "QUESTION", question);
  replace_all(text, "WINDOW_START", std::to_string(now - 60000));
  return golden(text, now);
}

TEST(GenerateReport, SixtySecondsAfterThePushOnBothSides) {
  CapturePathInputs in = fresh();
  in.profile_pushed_at = kStart + 10000;
  in.profile_generation = 1;

  const TimeMs just_before = kStart + 10000 + 59999;
  EXPECT_EQ(report_text(just_before, in), pushed_then_silent(just_before, R"(
      {"observedForMs": 59999, "reason": "observing"},
       "question": "capture_path.device_routing_now",
       "wouldDecide": ["capture_path.new_remote_flow_in_window"]})"));

  const TimeMs at_minute = kStart + 10000 + 60000;
  EXPECT_EQ(report_text(at_minute, in), pushed_then_silent(at_minute, R"(
      {"observedForMs": 60000, "reason": "no_remote_traffic_observed"},
       "question": "capture_path.device_routing_now",
       "wouldDecide": ["capture_path.new_remote_flow_in_window",
                       "capture_path.device_side_network_check",
                       "capture_path.pac_refetch_after_wifi_cycle"]})"));
}

TEST(GenerateReport, DomainGate) {
  const TimeMs now = kStart + 100000;
  const std::vector<std::vector<std::uint8_t>> visible = {{0}, {2, 0}, {0, 1, 2}, {0, 0}};
  for (const auto& allowed : visible) {
    const Report report = generate_report(now, allowed, live());
    EXPECT_EQ(report.domains, std::vector<std::string>{"capture_path"});
    EXPECT_TRUE(report.gated_domains.empty());
    EXPECT_EQ(report.items.size(), capture_path::items(now, live()).size());
  }
  const std::vector<std::vector<std::uint8_t>> gated = {{}, {1, 2}, {7}};
  for (const auto& allowed : gated) {
    EXPECT_EQ(generate_report(now, allowed, live()).serialize().dump(),
              golden(R"({"domains": [], "gatedDomains": ["capture_path"], "generatedAt": NOW,
                         "items": [], "schemaVersion": 1})", now));
  }
}

}  // namespace
}  // namespace kelvo::findings
