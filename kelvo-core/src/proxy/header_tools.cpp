#include "proxy/header_tools.h"

#include "body/decode.h"
#include "intercept/field_list.h"
#include "intercept/forward.h"
#include "text/utf8.h"

namespace kelvo::proxy {
namespace {

bool visible_or_tab(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

bool has_control(std::string_view v) {
  for (unsigned char c : v)
    if ((c <= 8) || (c >= 10 && c <= 31) || c == 127) return true;
  return false;
}

}  // namespace

void strip_cache_validators(intercept::Headers& h) {
  h.remove("if-none-match");
  h.remove("if-modified-since");
}

bool is_ws_upgrade(const intercept::Headers& h) {
  auto conn = h.get("connection");
  auto upgrade = h.get("upgrade");
  if (!conn || !upgrade || !visible_or_tab(*conn) || !visible_or_tab(*upgrade)) return false;
  if (!intercept::iequals(*upgrade, "websocket")) return false;
  return intercept::lists_token(*conn, "upgrade");
}

void merge_cookie_headers(intercept::Headers& h) { intercept::merge_cookies(h); }

void set_host_from_authority(intercept::Headers& h, const intercept::Uri& uri) {
  // User information never goes into a Host, nor the scheme's default port (as the client
  // itself writes it, and as the framework's forward derives it).
  const auto host = uri.host_header();
  if (host.empty() || has_control(host)) return;
  h.set("host", host);
}

std::string header_val(std::string_view text) { return body::header_val(text); }

namespace {

bool names_distinct(const intercept::Headers& h) {
  const auto& f = h.fields();
  for (std::size_t i = 1; i < f.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (f[i].name == f[j].name) return false;
  return true;
}

}  // namespace

protocol::HeaderPairs headers_vec(const intercept::Headers& h) {
  protocol::HeaderPairs out;
  out.reserve(h.size());
  // Usually every name comes once: then grouping keeps the order and needs no lists.
  if (names_distinct(h)) {
    for (const auto& f : h) out.emplace_back(f.name, text::make_valid_utf8(f.value));
    return out;
  }
  for (const auto& g : h.grouped())
    for (auto v : g.values) out.emplace_back(std::string(g.name), text::make_valid_utf8(v));
  return out;
}

std::string ip_text(const intercept::tcp::endpoint& ep) { return ep.address().to_string(); }

std::string socket_addr_text(const intercept::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::string path_or_root(const intercept::Uri& uri) {
  auto p = uri.path();
  return p.empty() ? "/" : std::string(p);
}

std::string path_query_or_root(const intercept::Uri& uri) {
  return uri.path_and_query.empty() ? "/" : uri.path_and_query;
}

bool is_token(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if (!alnum && kExtra.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

std::string host_of(const intercept::Uri& uri) { return std::string(uri.host()); }

}  // namespace kelvo::proxy
