#pragma once
// A request target split into its parts, kept as the raw text that was received so that
// printing it back gives the same bytes (but for an absolute URI without a path, which gets
// "/"). Covers absolute-form ("http://h:1/p?q"), origin-form ("/p?q"), authority-form for
// CONNECT ("h:443") and "*".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::intercept {

struct Uri {
  std::string scheme;          // "http", "https", ... ; empty for origin- and authority-form
  std::string authority;       // "user@host:port" as written; empty when there is none
  std::string path_and_query;  // "/p?q"; at least "/" for absolute-form, empty for authority-form

  // Parses a request target; nothing when it is not one of the four forms.
  static std::optional<Uri> parse(std::string_view text);

  bool has_authority() const { return !authority.empty(); }
  // Host of the authority without user information and port; an IPv6 literal keeps its
  // brackets ("[::1]"). Empty without authority.
  std::string_view host() const;
  // The port written in the authority, when there is one.
  std::optional<std::uint16_t> port() const;
  // The written port, else the scheme's default (80 for http, 443 for https, else none);
  // none when the written port is no port number.
  std::optional<std::uint16_t> port_or_default() const;
  // "host" or "host:port" as it would go in a Host header: without user information and
  // without the scheme's default port.
  std::string host_header() const;
  // The authority without user information: host and port as written.
  std::string_view host_and_port() const;
  // The path without the query; empty when there is no path.
  std::string_view path() const;

  std::string to_string() const;
  bool operator==(const Uri&) const = default;
};

// User information in a request's authority ("user:pass@host"): no protocol may send it, so
// a request that carries it is refused, over HTTP/1.1 and HTTP/2 alike.
inline bool has_userinfo(std::string_view authority) { return authority.find('@') != std::string_view::npos; }

// The default port of a scheme ("http" 80, "https" and "wss" 443, "ws" 80), ignoring case.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace kelvo::intercept
