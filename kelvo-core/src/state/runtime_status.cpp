#include "state/runtime_status.h"

namespace kelvo {
namespace {
nlohmann::json opt(const std::optional<std::uint64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }
}  // namespace

nlohmann::json RuntimeStatus::to_json() const {
  nlohmann::json ips = nlohmann::json::array();
  for (const auto& ip : client_ips) ips.push_back(ip);
  return {
      {"proxyAddr", proxy_addr},
      {"configAddr", config_addr},
      {"caFingerprint", ca_fingerprint},
      {"caCertPem", ca_cert_pem},
      {"caDerB64", ca_der_b64},
      {"clientIps", std::move(ips)},
      {"caDownloadedAt", opt(ca_downloaded_at)},
      {"pacFetchedAt", opt(pac_fetched_at)},
      {"profilePushedAt", opt(profile_pushed_at)},
  };
}

std::uint8_t McpPolicy::pack() const {
  return static_cast<std::uint8_t>((enabled ? 1 : 0) | (mask_credentials ? 2 : 0) |
                                   (allow_console_read ? 4 : 0) | (allow_eval ? 8 : 0));
}

McpPolicy McpPolicy::unpack(std::uint8_t bits) {
  return McpPolicy{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
}

}  // namespace kelvo
