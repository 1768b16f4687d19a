#include "config_http/config_http.h"

#include "protocol/protocol.h"

namespace kelvo::config_http {
namespace {

constexpr const char* kProfileType = "application/x-apple-aspen-config";
constexpr const char* kPacType = "application/x-ns-proxy-autoconfig";

void emit_status_changed(TrafficState& traffic) {
  traffic.emit(protocol::notify("status.changed", traffic.status_snapshot()));
}

// The request path without its query: "/" for an absolute URI without a path, empty for
// targets that have no path at all (authority form, "*").
std::string_view request_path(const intercept::Uri& uri) {
  std::string_view path = uri.path();
  if (path.empty() && !uri.scheme.empty()) return "/";
  return path;
}

intercept::Response answer(std::string content_type, const std::optional<std::string>& filename, std::string body) {
  intercept::Response r;
  r.headers.append("content-type", content_type);
  if (filename) r.headers.append("content-disposition", "attachment; filename=\"" + *filename + "\"");
  r.body = intercept::Body::full(std::move(body));
  return r;
}

intercept::Response not_found() {
  intercept::Response r;
  r.status = 404;
  return r;
}

}  // namespace

void mark_ca_downloaded(TrafficState& traffic) {
  const auto now = now_ms();
  traffic.runtime_status.write()->ca_downloaded_at = now;
  emit_status_changed(traffic);
}

intercept::Response route(ProfileState& profiles, TrafficState& traffic, const intercept::Request& request) {
  auto content = profiles.profile_content.read();  // held until the answer is built
  const std::string_view path = request_path(request.uri);
  if (path == "/kelvo.mobileconfig" && content->mobileconfig) {
    mark_ca_downloaded(traffic);
    return answer(kProfileType, "kelvo.mobileconfig", *content->mobileconfig);
  }
  if (path == "/kelvo-ca.mobileconfig" && content->ca_only_mobileconfig) {
    mark_ca_downloaded(traffic);
    return answer(kProfileType, "kelvo-ca.mobileconfig", *content->ca_only_mobileconfig);
  }
  if (path == "/proxy.pac" && content->pac) {
    profiles.pac_generation.store(profiles.profile_generation.load());
    const auto now = now_ms();
    traffic.runtime_status.write()->pac_fetched_at = now;
    emit_status_changed(traffic);
    return answer(kPacType, std::nullopt, *content->pac);
  }
  return not_found();
}

}  // namespace kelvo::config_http
