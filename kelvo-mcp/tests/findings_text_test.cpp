#include "mcp/tools/findings_text.h"

#include <gtest/gtest.h>

#include "json_literal.h"

namespace kelvo::mcp::tools {
namespace {

using test::parse;

TEST(FormatIsoMs, Dates) {
  EXPECT_EQ(format_iso_ms(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_iso_ms(1700000000123), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(format_iso_ms(951782400000), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(format_iso_ms(253402300800000), "10000-01-01T00:00:00.000Z");
  EXPECT_EQ(format_iso_ms(253402300799999), "9999-12-31T23:59:59.999Z");
}

TEST(CamelToSnake, Keys) {
  EXPECT_EQ(camel_to_snake("schemaVersion"), "schema_version");
  EXPECT_EQ(camel_to_snake("isLatestGeneration"), "is_latest_generation");
  EXPECT_EQ(camel_to_snake("ProxyPort"), "_proxy_port");
  EXPECT_EQ(camel_to_snake("pageURL"), "page_u_r_l");
  EXPECT_EQ(camel_to_snake("already_snake.x1"), "already_snake.x1");
  EXPECT_EQ(camel_to_snake("\u00c9t\u00e9X"), "\u00c9t\u00e9_x");
  EXPECT_EQ(camel_to_snake(""), "");
}

TEST(SnakeCaseKeys, ConvertsKeysOnlyAtEveryDepth) {
  Json in = parse(R"({"schemaVersion":1,"items":[{"code":"capture_path.pac_fetched",
      "wouldDecide":["wouldDecide"],"params":{"isLatestGeneration":true}}],"fooBar":1,"foo_bar":2})");
  Json out = snake_case_keys(in);
  EXPECT_EQ(out, parse(R"({"schema_version":1,"items":[{"code":"capture_path.pac_fetched",
      "would_decide":["wouldDecide"],"params":{"is_latest_generation":true}}],"foo_bar":2})"));
}

TEST(SummaryFor, Sentences) {
  struct Case {
    const char* key;
    const char* params;
    const char* sentence;
  };
  const Case cases[] = {
      {"capture_path.proxy_endpoints_ready", R"({"proxy_port":9400,"config_port":9401})",
       "Kelvo's proxy endpoints are listening (proxy port 9400, PAC/config port 9401)."},
      {"capture_path.proxy_endpoints_ready", "{}",
       "Kelvo's proxy endpoints are listening (proxy port ?, PAC/config port ?)."},
      {"capture_path.profile_pushed", R"({"at":0})",
       "The served proxy profile last changed at 1970-01-01T00:00:00.000Z (generation ?)."},
      {"capture_path.profile_push_not_observed", "{}",
       "No proxy profile push has been observed in this Kelvo core session."},
      {"capture_path.pac_fetched", R"({"at":1700000000123,"is_latest_generation":true})",
       "The PAC file was last fetched at 2023-11-14T22:13:20.123Z by an unidentified client (a phone and a Mac "
       "browser are indistinguishable here), matching the currently served profile generation."},
      {"capture_path.pac_fetched", R"({"at":0,"is_latest_generation":false})",
       "The PAC file was last fetched at 1970-01-01T00:00:00.000Z by an unidentified client (a phone and a Mac "
       "browser are indistinguishable here), under an older profile generation than the one currently served."},
      {"capture_path.pac_fetched", R"({"is_latest_generation":"true"})",
       "The PAC file was last fetched at an unknown time by an unidentified client (a phone and a Mac browser "
       "are indistinguishable here)."},
      {"capture_path.pac_fetch_not_observed", "{}", "No PAC fetch has been observed in this Kelvo core session."},
      {"capture_path.ca_downloaded", "{}", "The CA certificate was last downloaded at an unknown time."},
      {"capture_path.ca_downloaded", R"({"at":-5})", "The CA certificate was last downloaded at an unknown time."},
      {"capture_path.ca_downloaded", R"({"at":5.5})", "The CA certificate was last downloaded at an unknown time."},
      {"capture_path.ca_download_not_observed", "[]",
       "No CA certificate download has been observed in this Kelvo core session."},
      {"capture_path.flows_in_window", R"({"count":1,"window_ms":60000,"recording_paused":false})",
       "1 flow recorded in the last 60 s."},
      {"capture_path.flows_in_window", R"({"count":3,"window_ms":59999,"recording_paused":true})",
       "3 flows recorded in the last 59 s (recording is paused \u2014 traffic may be passing through unrecorded)."},
      {"capture_path.flows_in_window", "{}", "0 flows recorded in the last 60 s."},
      {"capture_path.flows_in_window", "7", "0 flows recorded in the last 60 s."},
      {"capture_path.non_loopback_traffic_observed", R"({"count":1,"last_at":0})",
       "Traffic from a non-loopback origin has been observed since the last profile push (1 flow, last at "
       "1970-01-01T00:00:00.000Z). This does not identify a specific device and does not prove any device-side state."},
      {"capture_path.non_loopback_traffic_observed", "{}",
       "Traffic from a non-loopback origin has been observed since the last profile push (? flows, last at an "
       "unknown time). This does not identify a specific device and does not prove any device-side state."},
      {"capture_path.device_routing_now", R"({"reason":"profile_not_pushed"})",
       "Cannot determine whether any device is routing through Kelvo: no proxy profile has been pushed in this "
       "core session."},
      {"capture_path.device_routing_now", R"({"reason":"observing","observed_for_ms":59999})",
       "Cannot determine yet whether any device is routing through Kelvo: only 59 s of the 60 s observation "
       "window has accumulated."},
      {"capture_path.device_routing_now", R"({"reason":"observing"})",
       "Cannot determine whether any device is routing through Kelvo: recording is paused, so observation cannot "
       "accumulate."},
      {"capture_path.device_routing_now", R"({"reason":"no_remote_traffic_observed","observed_for_ms":61000})",
       "Cannot determine whether any device is routing through Kelvo: no traffic from a non-loopback origin has "
       "been observed for 61 s. This is absence of evidence on the Mac, not evidence about the device."},
      {"capture_path.device_routing_now", R"({"reason":"stale_presence","last_remote_at":0})",
       "Cannot determine whether any device is routing through Kelvo right now: non-loopback traffic was last "
       "observed at 1970-01-01T00:00:00.000Z, outside the current 60 s window."},
      {"capture_path.device_routing_now", R"({"reason":"Observing"})",
       "Cannot determine whether any device is routing through Kelvo."},
      {"capture_path.device_routing_now", "{}", "Cannot determine whether any device is routing through Kelvo."},
      {"capture_path.push_profile_then_observe", "{}",
       "Evidence that would decide this: push the proxy profile from Kelvo's Mobile Setup, then observe whether "
       "traffic appears."},
      {"capture_path.new_remote_flow_in_window", "{}",
       "Evidence that would decide this: a new flow from a non-loopback origin arriving within the observation "
       "window."},
      {"capture_path.device_side_network_check", "{}",
       "Evidence that would decide this: load any page on the device and check whether a matching flow appears in "
       "Kelvo."},
      {"capture_path.pac_refetch_after_wifi_cycle", "{}",
       "Evidence that would decide this: cycling Wi-Fi off and on on the device forces a PAC refetch, showing "
       "whether the device still points at Kelvo."},
      {"capture_path.made_up", "{}", "capture_path.made_up"},
      {"", "{}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_for(c.key, parse(c.params)), c.sentence) << c.key << " " << c.params;
}

}  // namespace
}  // namespace kelvo::mcp::tools
