#include "intercept/uri.h"

#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/alpha_chars.hpp>
#include <boost/url/grammar/charset.hpp>
#include <boost/url/grammar/digit_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <charconv>

#include "intercept/headers.h"

namespace kelvo::intercept {
namespace urls = boost::urls;
namespace grammar = boost::urls::grammar;

namespace {
// The usual target ("http://name:port/path?query") is made of characters that each stand for
// themselves: it is valid as it stands, and a check of its characters against the grammar's
// own sets costs a fraction of a full parse. Anything else (percent escapes, IP literals, user
// information, characters outside these sets) goes to the full parse, which decides alone.
constexpr grammar::lut_chars kSchemeChars = grammar::lut_chars(grammar::alnum_chars) + '+' + '-' + '.';
constexpr auto kRegNameChars = urls::unreserved_chars + urls::sub_delim_chars;
constexpr auto kPathAndQueryChars = urls::pchars + '/' + '?';  // "?" up to the first is the path's end

template <class CharSet>
bool all_in(std::string_view s, const CharSet& chars) {
  return grammar::find_if_not(s.data(), s.data() + s.size(), chars) == s.data() + s.size();
}

// A name without escapes, then ":" and digits or nothing.
bool plain_authority(std::string_view s) {
  auto colon = s.find(':');
  auto name = s.substr(0, colon);
  return !name.empty() && all_in(name, kRegNameChars) &&
         (colon == std::string_view::npos || all_in(s.substr(colon + 1), grammar::digit_chars));
}

// A path (possibly empty) and query without escapes, as after an authority or in origin-form.
bool plain_path_and_query(std::string_view s) {
  return (s.empty() || s.front() == '/' || s.front() == '?') && all_in(s, kPathAndQueryChars);
}

// "scheme://authority[path][?query]" with all of its parts plain; `sep` is where "://" is.
bool plain_absolute(std::string_view text, std::size_t sep, std::size_t authority_end) {
  auto scheme = text.substr(0, sep);
  if (scheme.empty() || !grammar::alpha_chars(scheme.front()) || !all_in(scheme, kSchemeChars)) return false;
  auto rest = text.substr(sep + 3);
  return plain_authority(rest.substr(0, authority_end)) &&
         (authority_end == std::string_view::npos || plain_path_and_query(rest.substr(authority_end)));
}

// The host-and-port part of an authority (after any user information). A forward find (a
// memchr) first: nearly every authority has no '@', and this runs several times per request,
// where rfind walks back byte by byte.
std::string_view host_port(std::string_view authority) {
  if (authority.find('@') == std::string_view::npos) return authority;
  auto at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

// Splits "host:port" / "[v6]:port"; `port` is empty when none is written.
void split_host_port(std::string_view hp, std::string_view& host, std::string_view& port) {
  port = {};
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) {
      host = hp;
      return;
    }
    host = hp.substr(0, close + 1);
    if (close + 1 < hp.size() && hp[close + 1] == ':') port = hp.substr(close + 2);
    return;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) {
    host = hp;
    return;
  }
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
}

// The port written in an authority; nothing when none is written or it is no port number.
std::optional<std::uint16_t> written_port(std::string_view authority) {
  std::string_view host, port;
  split_host_port(host_port(authority), host, port);
  if (port.empty()) return std::nullopt;
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc{} || ptr != port.data() + port.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A written port that is no port number would otherwise read as "no port", and the request
// would go to the scheme's default port.
bool port_is_sound(std::string_view authority) {
  std::string_view host, port;
  split_host_port(host_port(authority), host, port);
  return port.empty() || written_port(authority);
}
}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (iequals(scheme, "http") || iequals(scheme, "ws")) return 80;
  if (iequals(scheme, "https") || iequals(scheme, "wss")) return 443;
  return std::nullopt;
}

std::optional<Uri> Uri::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Uri u;
  if (text == "*") {
    u.path_and_query = "*";
    return u;
  }
  if (text.front() == '/') {
    if (!plain_path_and_query(text) && !urls::parse_origin_form(text)) return std::nullopt;
    u.path_and_query = std::string(text);
    return u;
  }
  auto sep = text.find("://");
  if (sep != std::string_view::npos) {
    auto rest = text.substr(sep + 3);
    auto end = rest.find_first_of("/?");
    if (!plain_absolute(text, sep, end)) {
      auto parsed = urls::parse_absolute_uri(text);
      if (!parsed || !parsed->has_authority()) return std::nullopt;
    }
    u.scheme = std::string(text.substr(0, sep));
    u.authority = std::string(rest.substr(0, end));
    if (end != std::string_view::npos) u.path_and_query = std::string(rest.substr(end));
    // No path ("http://h", "http://h?q") means the root: an origin expects "/" and "/?q".
    if (u.path_and_query.empty() || u.path_and_query.front() == '?') u.path_and_query.insert(0, "/");
    if (u.host().empty() || !port_is_sound(u.authority)) return std::nullopt;
    return u;
  }
  if (!plain_authority(text)) {
    auto auth = urls::parse_authority(text);
    if (!auth || auth->host().empty()) return std::nullopt;
  }
  if (!port_is_sound(text)) return std::nullopt;
  u.authority = std::string(text);
  return u;
}

std::string_view Uri::host() const {
  std::string_view host, port;
  split_host_port(host_port(authority), host, port);
  return host;
}

std::optional<std::uint16_t> Uri::port() const { return written_port(authority); }

std::optional<std::uint16_t> Uri::port_or_default() const {
  if (!port_is_sound(authority)) return std::nullopt;  // a Uri put together by hand
  if (auto p = port()) return p;
  return default_port(scheme);
}

std::string Uri::host_header() const {
  std::string out(host());
  auto p = port();
  if (p && p != default_port(scheme)) out += ":" + std::to_string(*p);
  return out;
}

std::string_view Uri::host_and_port() const { return host_port(authority); }

std::string_view Uri::path() const {
  std::string_view p = path_and_query;
  return p.substr(0, p.find('?'));
}

std::string Uri::to_string() const {
  std::string out;
  if (!scheme.empty()) out = scheme + "://";
  out += authority;
  out += path_and_query;
  return out;
}

}  // namespace kelvo::intercept
