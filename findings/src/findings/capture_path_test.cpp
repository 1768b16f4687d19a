#include "findings/capture_path.h"

#include <gtest/gtest.h>

#include "findings/test_text.h"

namespace kelvo::findings::capture_path {
namespace {

using test::compact;

constexpr TimeMs kStart = 1700000000000;  // service start
constexpr TimeMs kPush = kStart + 10000;
constexpr TimeMs kNow = kStart + 100000;
constexpr TimeMs kWs = kNow - 60000;

const char* const kPhone = "192.168.1.23:50412";

// Started, a profile pushed with no flow before it, recording running.
CapturePathInputs pushed() {
  CapturePathInputs in;
  in.core_started_at = kStart;
  in.observation_since = kStart;
  in.profile_pushed_at = kPush;
  in.profile_generation = 1;
  return in;
}

std::vector<std::string> codes(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    out.push_back(std::visit(
        [](const auto& i) {
          if constexpr (requires { i.question; }) return i.question;
          else return i.code;
        },
        item));
  }
  return out;
}

const Item* find(const std::vector<Item>& items, const std::string& key) {
  const auto all = codes(items);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == key) return &items[i];
  }
  return nullptr;
}

bool has(const std::vector<Item>& items, const std::string& key) {
  return find(items, key) != nullptr;
}

std::string json_of(const std::vector<Item>& items, const std::string& key) {
  const Item* item = find(items, key);
  return item ? to_json(*item).dump() : "absent";
}

std::string question(const std::vector<Item>& items) {
  return json_of(items, "capture_path.device_routing_now");
}

std::string window_fact(const std::vector<Item>& items) {
  return json_of(items, "capture_path.flows_in_window");
}

TEST(CapturePath, FreshServiceWithoutPortsAskedAfterAMinute) {
  CapturePathInputs in;
  in.core_started_at = kStart;
  in.observation_since = kStart;
  const auto out = items(kNow, in);
  EXPECT_EQ(codes(out), (std::vector<std::string>{
                            "capture_path.profile_push_not_observed",
                            "capture_path.pac_fetch_not_observed",
                            "capture_path.ca_download_not_observed",
                            "capture_path.flows_in_window",
                            "capture_path.device_routing_now",
                        }));
}

TEST(CapturePath, EndpointsOnlyWhenBothPortsAreKnown) {
  CapturePathInputs in = pushed();
  in.proxy_port = 9400;
  EXPECT_FALSE(has(items(kNow, in), "capture_path.proxy_endpoints_ready"));
  in.proxy_port.reset();
  in.config_port = 9401;
  EXPECT_FALSE(has(items(kNow, in), "capture_path.proxy_endpoints_ready"));
  in.proxy_port = 0;  // a known port of 0 is still a port
  EXPECT_TRUE(has(items(kNow, in), "capture_path.proxy_endpoints_ready"));
}

TEST(CapturePath, PacIsLatestGenerationNeedsAPushedProfile) {
  struct Case {
    std::uint64_t profile_generation, pac_generation;
    bool latest;
  };
  for (const Case c : {Case{0, 0, false}, Case{2, 2, true}, Case{2, 1, false}}) {
    CapturePathInputs in = pushed();
    in.profile_generation = c.profile_generation;
    in.pac_generation = c.pac_generation;
    in.pac_fetched_at = kPush + 1;
    const auto out = items(kNow, in);
    const auto& fact = std::get<FactItem>(*find(out, "capture_path.pac_fetched"));
    EXPECT_EQ(std::get<PacFetchParams>(fact.params).is_latest_generation, c.latest)
        << c.profile_generation << "/" << c.pac_generation;
  }
}

TEST(CapturePath, WindowIncludesAFlowStartingExactlyAtItsStart) {
  CapturePathInputs in = pushed();
  in.flows = {{"127.0.0.1:0", 1, kWs - 1}, {"127.0.0.1:0", 2, kWs}};
  EXPECT_EQ(window_fact(items(kNow, in)), compact(R"({
    "code": "capture_path.flows_in_window",
    "evidence": [{"end": 1700000100000, "kind": "window", "start": 1700000040000},
                 {"flowId": 2, "kind": "flow"}],
    "level": "fact",
    "params": {"count": 1, "recordingPaused": false, "windowMs": 60000}
  })"));
}

TEST(CapturePath, WindowNamesOnlyTheLastThreeFlowsLastFirst) {
  CapturePathInputs in = pushed();
  for (std::uint64_t id = 1; id <= 5; ++id) in.flows.push_back({"127.0.0.1:0", id, kWs + id});
  EXPECT_EQ(window_fact(items(kNow, in)), compact(R"({
    "code": "capture_path.flows_in_window",
    "evidence": [{"end": 1700000100000, "kind": "window", "start": 1700000040000},
                 {"flowId": 5, "kind": "flow"}, {"flowId": 4, "kind": "flow"},
                 {"flowId": 3, "kind": "flow"}],
    "level": "fact",
    "params": {"count": 5, "recordingPaused": false, "windowMs": 60000}
  })"));
}

TEST(CapturePath, EmptyWindowShowsAbsenceOnlyWhenSomethingWasWatched) {
  struct Case {
    const char* name;
    TimeMs now;
    TimeMs observation_since;
    bool paused;
    const char* evidence;
  };
  const Case cases[] = {
      {"watched since before the window", kNow, kStart, false,
       R"([{"end":1700000100000,"kind":"window","start":1700000040000},)"
       R"({"end":1700000100000,"kind":"absence","scope":"flows","start":1700000040000}])"},
      {"flows cleared 5 s ago", kNow, kNow - 5000, false,
       R"([{"end":1700000100000,"kind":"window","start":1700000040000},)"
       R"({"end":1700000100000,"kind":"absence","scope":"flows","start":1700000095000}])"},
      {"flows cleared just now", kNow, kNow, false,
       R"([{"end":1700000100000,"kind":"window","start":1700000040000}])"},
      {"recording paused", kNow, kStart, true,
       R"([{"end":1700000100000,"kind":"window","start":1700000040000}])"},
      {"clock before the first minute", 30000, 0, false,
       R"([{"end":30000,"kind":"window","start":0},)"
       R"({"end":30000,"kind":"absence","scope":"flows","start":0}])"},
  };
  for (const auto& c : cases) {
    CapturePathInputs in = pushed();
    in.observation_since = c.observation_since;
    in.recording_paused = c.paused;
    const auto out = items(c.now, in);
    const auto& fact = std::get<FactItem>(*find(out, "capture_path.flows_in_window"));
    nlohmann::json evidence = nlohmann::json::array();
    for (const auto& e : fact.evidence) evidence.push_back(to_json(e));
    EXPECT_EQ(evidence.dump(), c.evidence) << c.name;
  }
}

TEST(CapturePath, EveryFlowIsInTheWindowDuringTheFirstMinuteOfTheEpoch) {
  CapturePathInputs in;
  in.flows = {{"127.0.0.1:0", 1, 0}, {"127.0.0.1:0", 2, 100}};
  const auto out = items(500, in);
    const auto& fact = std::get<FactItem>(*find(out, "capture_path.flows_in_window"));
  EXPECT_EQ(std::get<WindowParams>(fact.params).count, 2u);
}

TEST(CapturePath, RemoteTrafficCountsOnlyNonLoopbackFlowsAfterTheWatermark) {
  CapturePathInputs in = pushed();
  in.profile_flow_watermark = 2;
  in.flows = {{kPhone, 1, kStart + 1000},          // before the push
              {kPhone, 2, kStart + 2000},          // the watermark itself: before the push
              {"127.0.0.1:0", 3, kNow - 9000},     // after, but the service's own
              {"[::1]:5000", 4, kNow - 8000},      // after, but loopback
              {kPhone, 5, kNow - 200000},          // after, remote, long ago
              {"10.0.0.7:6000", 6, kNow - 7000}};  // after, remote, recent
  const auto out = items(kNow, in);
  EXPECT_EQ(json_of(out, "capture_path.non_loopback_traffic_observed"), compact(R"({
    "code": "capture_path.non_loopback_traffic_observed",
    "evidence": [{"aspect": "client_origin", "flowId": 6, "kind": "flow"},
                 {"aspect": "client_origin", "flowId": 5, "kind": "flow"}],
    "level": "fact",
    "params": {"count": 2, "lastAt": 1700000093000}
  })"));
  EXPECT_EQ(question(out), "absent");
}

TEST(CapturePath, OnlyLoopbackTrafficLeavesTheQuestionOpen) {
  CapturePathInputs in = pushed();
  in.flows = {{"127.0.0.1:0", 1, kNow - 1000}, {"localhost:9000", 2, kNow - 500}};
  const auto out = items(kNow, in);
  EXPECT_FALSE(has(out, "capture_path.non_loopback_traffic_observed"));
  EXPECT_EQ(question(out), compact(R"({
    "level": "unknown",
    "observed": [{"end": 1700000100000, "kind": "absence", "scope": "non_loopback_flows",
                  "start": 1700000010000}],
    "params": {"observedForMs": 90000, "reason": "no_remote_traffic_observed"},
    "question": "capture_path.device_routing_now",
    "wouldDecide": ["capture_path.new_remote_flow_in_window",
                    "capture_path.device_side_network_check",
                    "capture_path.pac_refetch_after_wifi_cycle"]
  })"));
}

// A remote flow at the first millisecond of the window answers the question; one a
// millisecond earlier leaves it open as stale presence.
TEST(CapturePath, RemoteFlowSixtySecondEdge) {
  CapturePathInputs in = pushed();
  in.flows = {{kPhone, 1, kWs}};
  EXPECT_EQ(question(items(kNow, in)), "absent");

  in.flows = {{kPhone, 1, kWs - 1}};
  EXPECT_EQ(question(items(kNow, in)), compact(R"({
    "level": "unknown",
    "observed": [{"aspect": "client_origin", "flowId": 1, "kind": "flow"},
                 {"end": 1700000100000, "kind": "absence", "scope": "non_loopback_flows",
                  "start": 1700000040000}],
    "params": {"lastRemoteAt": 1700000039999, "observedForMs": 60001, "reason": "stale_presence"},
    "question": "capture_path.device_routing_now",
    "wouldDecide": ["capture_path.new_remote_flow_in_window",
                    "capture_path.device_side_network_check"]
  })"));
}

TEST(CapturePath, StalePresenceWhilePausedClaimsNoWatchedSilence) {
  CapturePathInputs in = pushed();
  in.recording_paused = true;
  in.flows = {{kPhone, 1, kNow - 120000}};
  EXPECT_EQ(question(items(kNow, in)), compact(R"({
    "level": "unknown",
    "observed": [{"aspect": "client_origin", "flowId": 1, "kind": "flow"}],
    "params": {"lastRemoteAt": 1699999980000, "reason": "stale_presence"},
    "question": "capture_path.device_routing_now",
    "wouldDecide": ["capture_path.new_remote_flow_in_window",
                    "capture_path.device_side_network_check"]
  })"));
}

TEST(CapturePath, StalePresenceAbsenceStartsWhenObservationResumed) {
  CapturePathInputs in = pushed();
  in.observation_since = kNow - 1000;  // recording resumed a second ago
  in.flows = {{kPhone, 1, kNow - 120000}};
  const auto out = items(kNow, in);
    const auto& unknown = std::get<UnknownItem>(*find(out, "capture_path.device_routing_now"));
  ASSERT_EQ(unknown.observed.size(), 2u);
  EXPECT_EQ(to_json(unknown.observed[1]).dump(),
            R"({"end":1700000100000,"kind":"absence","scope":"non_loopback_flows","start":1700000099000})");
  EXPECT_EQ(std::get<RoutingParams>(unknown.params).observed_for_ms, 120000u);
}

TEST(CapturePath, PausedWithoutRemoteTrafficIsStillObserving) {
  CapturePathInputs in = pushed();
  in.recording_paused = true;
  EXPECT_EQ(question(items(kNow, in)), compact(R"({
    "level": "unknown",
    "observed": [{"field": "recording_paused", "kind": "snapshot", "observedAt": 1700000100000,
                  "value": true}],
    "params": {"reason": "observing"},
    "question": "capture_path.device_routing_now",
    "wouldDecide": ["capture_path.new_remote_flow_in_window"]
  })"));
}

TEST(CapturePath, UnpushedProfileWinsOverRemoteTraffic) {
  CapturePathInputs in;
  in.core_started_at = kStart;
  in.observation_since = kStart;
  in.flows = {{kPhone, 1, kNow - 1000}};
  const auto out = items(kNow, in);
  EXPECT_TRUE(has(out, "capture_path.non_loopback_traffic_observed"));
  EXPECT_EQ(question(out), compact(R"({
    "level": "unknown",
    "observed": [{"field": "profile_generation", "kind": "snapshot", "observedAt": 1700000100000,
                  "value": 0}],
    "params": {"reason": "profile_not_pushed"},
    "question": "capture_path.device_routing_now",
    "wouldDecide": ["capture_path.push_profile_then_observe"]
  })"));
}

TEST(CapturePath, ObservationStartIsTheLatestOfStartPushAndWatermark) {
  struct Case {
    const char* name;
    std::optional<TimeMs> pushed_at;
    TimeMs observation_since;
    TimeMs expected_start;
  };
  const Case cases[] = {
      {"push after start", kPush, kStart, kPush},
      {"flows cleared after the push", kPush, kPush + 5000, kPush + 5000},
      {"pushed time unknown", std::nullopt, kStart, kStart},
      {"watermark in the future", kPush, kNow + 10, kNow + 10},
  };
  for (const auto& c : cases) {
    CapturePathInputs in = pushed();
    in.profile_pushed_at = c.pushed_at;
    in.observation_since = c.observation_since;
    const auto out = items(kNow, in);
    const auto& unknown = std::get<UnknownItem>(*find(out, "capture_path.device_routing_now"));
    const auto& absence = std::get<AbsenceEvidence>(unknown.observed.at(0));
    EXPECT_EQ(absence.start, c.expected_start) << c.name;
    EXPECT_EQ(absence.end, kNow) << c.name;
    const TimeMs watched = kNow > c.expected_start ? kNow - c.expected_start : 0;
    EXPECT_EQ(std::get<RoutingParams>(unknown.params).observed_for_ms, watched) << c.name;
  }
}

TEST(CapturePath, IsLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:0", true},
      {"127.0.0.1", true},
      {"127.", true},
      {"127.45.6.7:1234", true},
      {"localhost:8080", true},
      {"localhost", true},
      {"[::1]:443", true},
      {"[::ffff:127.0.0.1]:5000", true},
      {"[127.0.0.1]:80", true},
      {"[::1", true},  // no closing bracket: the rest is the host
      {"", false},
      {"127", false},
      {"127:80", false},
      {"LOCALHOST:80", false},
      {"localhost.evil:80", false},
      {" 127.0.0.1:80", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},
      {"[::ffff:7f00:1]:80", false},
      {"[::2]:80", false},
      {"[", false},
      {"[]:80", false},
      {"10.0.0.2:5000", false},
      {"192.168.1.23:50412", false},
      {"[fe80::1]:80", false},
  };
  for (const auto& [origin, loopback] : cases) {
    EXPECT_EQ(is_loopback(origin), loopback) << '"' << origin << '"';
  }
}

}  // namespace
}  // namespace kelvo::findings::capture_path
