#include "intercept/h2/fields.h"

#include <array>

#include "intercept/field_list.h"

namespace kelvo::intercept {

namespace {
constexpr std::array<std::string_view, 6> kConnectionSpecific = {"connection", "keep-alive", "proxy-connection",
                                                                 "transfer-encoding", "upgrade", "host"};
}  // namespace

void NvList::add(std::string_view name, std::string_view value) {
  const std::string& n = bytes_.emplace_back(name);
  const std::string& v = bytes_.emplace_back(value);
  nv_.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                           NGHTTP2_NV_FLAG_NONE});
}

bool h2_may_send(std::string_view name, std::string_view value) {
  if (name.empty() || name.front() == ':') return false;
  for (char c : name)
    if (!is_tchar(c)) return false;
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  for (auto bad : kConnectionSpecific)
    if (iequals(name, bad)) return false;
  if (iequals(name, "te") && !iequals(trim_ows(value), "trailers")) return false;
  return true;
}

void NvList::add_fields(const Headers& h) {
  for (const auto& f : h)
    if (h2_may_send(f.name, f.value)) add(lower_name(f.name), trim_ows(f.value));
}

NvList response_fields(const Response& r) {
  NvList nv;
  nv.add(":status", std::to_string(r.status));
  nv.add_fields(r.headers);
  return nv;
}

NvList trailer_fields(const Headers& h) {
  NvList nv;
  nv.add_fields(h);
  return nv;
}

NvList request_fields(const Request& r, std::string_view authority) {
  NvList nv;
  nv.add(":method", r.method);
  if (r.is_connect()) {
    nv.add(":authority", authority);
  } else {
    nv.add(":scheme", r.uri.scheme.empty() ? "http" : lower_name(r.uri.scheme));
    nv.add(":authority", authority);
    nv.add(":path", r.uri.path_and_query);
  }
  nv.add_fields(r.headers);
  return nv;
}

void take_request_field(std::string_view name, std::string_view value, RequestPseudo& pseudo, Headers& headers) {
  if (name == ":method") pseudo.method = value;
  else if (name == ":scheme") pseudo.scheme = value;
  else if (name == ":authority") pseudo.authority = value;
  else if (name == ":path") pseudo.path = value;
  else if (!name.empty() && name.front() != ':') headers.append_received(name, value);
}

Request request_from_fields(RequestPseudo pseudo, Headers headers) {
  Request req;
  req.method = std::move(pseudo.method);
  req.version = Version::http_2;
  if (pseudo.authority.empty()) {
    if (auto host = headers.get("host")) pseudo.authority = *host;
  }
  req.uri.authority = std::move(pseudo.authority);
  if (!req.is_connect()) {
    req.uri.scheme = std::move(pseudo.scheme);
    req.uri.path_and_query = std::move(pseudo.path);
    if (req.uri.authority.empty()) req.uri.scheme.clear();  // origin form: no authority to be absolute on
  }
  req.headers = std::move(headers);
  return req;
}

}  // namespace kelvo::intercept
