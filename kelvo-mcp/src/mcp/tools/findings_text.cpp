#include "mcp/tools/findings_text.h"

#include <cstdio>
#include <functional>
#include <map>

namespace kelvo::mcp::tools {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

const Json* param(const Json& params, const char* key) { return member(params, key); }

const Json* uint_param(const Json& params, const char* key) {
  const Json* v = param(params, key);
  return v && is_plain_uint(*v) ? v : nullptr;
}

std::string time_text(const Json& p, const char* key) {
  const Json* v = uint_param(p, key);
  return v ? format_iso_ms(v->get<std::uint64_t>()) : "an unknown time";
}

std::string number_text(const Json& p, const char* key) {
  const Json* v = uint_param(p, key);
  return v ? std::to_string(v->get<std::uint64_t>()) : "?";
}

std::string seconds_text(const Json& p, const char* key) {
  const Json* v = uint_param(p, key);
  return v ? std::to_string(v->get<std::uint64_t>() / 1000) : "?";
}

// Fills each {} of `pattern` with the next of `values`.
std::string fill(std::string_view pattern, std::initializer_list<std::string> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 2, "{}") == 0 && next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string generation_note(const Json& p) {
  const Json* v = param(p, "is_latest_generation");
  if (!v || !v->is_boolean()) return "";
  return v->get<bool>() ? ", matching the currently served profile generation"
                        : ", under an older profile generation than the one currently served";
}

std::string flows_in_window(const Json& p) {
  const Json* count = uint_param(p, "count");
  const std::uint64_t n = count ? count->get<std::uint64_t>() : 0;
  const Json* window = uint_param(p, "window_ms");
  const std::uint64_t secs = window ? window->get<std::uint64_t>() / 1000 : 60;
  const Json* paused = param(p, "recording_paused");
  const bool is_paused = paused && paused->is_boolean() && paused->get<bool>();
  return fill("{} flow{} recorded in the last {} s{}.",
              {std::to_string(n), n == 1 ? "" : "s", std::to_string(secs),
               is_paused ? " (recording is paused \u2014 traffic may be passing through unrecorded)"
                         : ""});
}

std::string non_loopback_traffic(const Json& p) {
  const Json* count = uint_param(p, "count");
  const bool one = count && count->get<std::uint64_t>() == 1;
  return fill(
      "Traffic from a non-loopback origin has been observed since the last profile push ({} "
      "flow{}, last at {}). This does not identify a specific device and does not prove any "
      "device-side state.",
      {number_text(p, "count"), one ? "" : "s", time_text(p, "last_at")});
}

std::string device_routing_now(const Json& p) {
  const Json* reason = param(p, "reason");
  const std::string r = reason && reason->is_string() ? reason->get<std::string>() : "";
  if (r == "profile_not_pushed") {
    return "Cannot determine whether any device is routing through Kelvo: no proxy profile has "
           "been pushed in this core session.";
  }
  if (r == "observing") {
    if (uint_param(p, "observed_for_ms")) {
      return fill(
          "Cannot determine yet whether any device is routing through Kelvo: only {} s of the 60 s "
          "observation window has accumulated.",
          {seconds_text(p, "observed_for_ms")});
    }
    return "Cannot determine whether any device is routing through Kelvo: recording is paused, so "
           "observation cannot accumulate.";
  }
  if (r == "no_remote_traffic_observed") {
    return fill(
        "Cannot determine whether any device is routing through Kelvo: no traffic from a "
        "non-loopback origin has been observed for {} s. This is absence of evidence on the Mac, "
        "not evidence about the device.",
        {seconds_text(p, "observed_for_ms")});
  }
  if (r == "stale_presence") {
    return fill(
        "Cannot determine whether any device is routing through Kelvo right now: non-loopback "
        "traffic was last observed at {}, outside the current 60 s window.",
        {time_text(p, "last_remote_at")});
  }
  return "Cannot determine whether any device is routing through Kelvo.";
}

using Sentence = std::function<std::string(const Json&)>;

Sentence fixed(const char* text) {
  return [text](const Json&) { return std::string(text); };
}

const std::map<std::string_view, Sentence>& sentences() {
  static const std::map<std::string_view, Sentence> table = {
      {"capture_path.proxy_endpoints_ready",
       [](const Json& p) {
         return fill("Kelvo's proxy endpoints are listening (proxy port {}, PAC/config port {}).",
                     {number_text(p, "proxy_port"), number_text(p, "config_port")});
       }},
      {"capture_path.profile_pushed",
       [](const Json& p) {
         return fill("The served proxy profile last changed at {} (generation {}).",
                     {time_text(p, "at"), number_text(p, "generation")});
       }},
      {"capture_path.profile_push_not_observed",
       fixed("No proxy profile push has been observed in this Kelvo core session.")},
      {"capture_path.pac_fetched",
       [](const Json& p) {
         return fill(
             "The PAC file was last fetched at {} by an unidentified client (a phone and a Mac "
             "browser are indistinguishable here){}.",
             {time_text(p, "at"), generation_note(p)});
       }},
      {"capture_path.pac_fetch_not_observed",
       fixed("No PAC fetch has been observed in this Kelvo core session.")},
      {"capture_path.ca_downloaded",
       [](const Json& p) {
         return fill("The CA certificate was last downloaded at {}.", {time_text(p, "at")});
       }},
      {"capture_path.ca_download_not_observed",
       fixed("No CA certificate download has been observed in this Kelvo core session.")},
      {"capture_path.flows_in_window", flows_in_window},
      {"capture_path.non_loopback_traffic_observed", non_loopback_traffic},
      {"capture_path.device_routing_now", device_routing_now},
      {"capture_path.push_profile_then_observe",
       fixed("Evidence that would decide this: push the proxy profile from Kelvo's Mobile Setup, "
             "then observe whether traffic appears.")},
      {"capture_path.new_remote_flow_in_window",
       fixed("Evidence that would decide this: a new flow from a non-loopback origin arriving "
             "within the observation window.")},
      {"capture_path.device_side_network_check",
       fixed("Evidence that would decide this: load any page on the device and check whether a "
             "matching flow appears in Kelvo.")},
      {"capture_path.pac_refetch_after_wifi_cycle",
       fixed("Evidence that would decide this: cycling Wi-Fi off and on on the device forces a PAC "
             "refetch, showing whether the device still points at Kelvo.")},
  };
  return table;
}

}  // namespace

std::string format_iso_ms(std::uint64_t ms) {
  std::int64_t year;
  unsigned month, day;
  civil_from_days(static_cast<std::int64_t>(ms / 86400000), year, month, day);
  const std::uint64_t secs = (ms / 1000) % 86400;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ",
                static_cast<long long>(year), month, day, static_cast<unsigned>(secs / 3600),
                static_cast<unsigned>(secs / 60 % 60), static_cast<unsigned>(secs % 60),
                static_cast<unsigned>(ms % 1000));
  return buf;
}

std::string camel_to_snake(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

Json snake_case_keys(Json value) {
  if (value.is_array()) {
    for (auto& element : value) element = snake_case_keys(std::move(element));
    return value;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  // Source keys come in ascending order, so of two that convert alike the later one wins.
  for (auto it = value.begin(); it != value.end(); ++it) {
    out[camel_to_snake(it.key())] = snake_case_keys(std::move(it.value()));
  }
  return out;
}

std::string summary_for(std::string_view key, const Json& params) {
  const auto& table = sentences();
  if (auto it = table.find(key); it != table.end()) return it->second(params);
  return std::string(key);
}

}  // namespace kelvo::mcp::tools
