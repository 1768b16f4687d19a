#pragma once
// What the front-end is shown as the service's status.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvo {

struct RuntimeStatus {
  std::string proxy_addr;
  std::string config_addr;
  std::string ca_fingerprint;
  std::string ca_cert_pem;
  std::string ca_der_b64;
  std::set<std::string> client_ips;  // sorted, no duplicates
  std::optional<std::uint64_t> ca_downloaded_at;
  std::optional<std::uint64_t> pac_fetched_at;
  std::optional<std::uint64_t> profile_pushed_at;

  // All nine keys, always present; keys come out sorted.
  nlohmann::json to_json() const;
};

// The four switches of AI-agent access, packed one bit each.
struct McpPolicy {
  bool enabled = false;
  bool mask_credentials = true;
  bool allow_console_read = false;
  bool allow_eval = false;

  std::uint8_t pack() const;
  static McpPolicy unpack(std::uint8_t bits);
  bool operator==(const McpPolicy&) const = default;
};

// What the configuration server serves; each part absent until the front-end pushes it.
struct ProfileContent {
  std::optional<std::string> mobileconfig;
  std::optional<std::string> ca_only_mobileconfig;
  std::optional<std::string> pac;
  bool operator==(const ProfileContent&) const = default;
};

}  // namespace kelvo
