#include "rules/mappings.h"

#include <cctype>
#include <cstring>

#include <boost/url/parse.hpp>

#include "async/result.h"
#include "rules/text_case.h"

namespace kelvo::rules {
namespace {

struct Upstream {
  std::string scheme;  // lower case
  std::string authority;
  std::string host;  // without port and brackets
};

// The error is without the upstream text in front.
using ParsedUpstream = async::TextResult<Upstream>;

bool valid_uri_byte(unsigned char c) {
  return c > 0x20 && c < 0x7F && !std::strchr("\"<>\\^`{|}", c);
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// An empty port ("host:") stands for none.
bool valid_port(std::string_view p) {
  if (p.empty()) return true;
  if (p.size() > 5) return false;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoul(std::string(p)) <= 65535;
}

ParsedUpstream parse_upstream(std::string_view text) {
  // Tagged: an upstream record could be built from the text too.
  auto fail = [](std::string e) { return ParsedUpstream(async::in_place_error, std::move(e)); };
  if (text.empty()) return fail("empty string");
  if (text.size() > 65534) return fail("uri too long");
  for (char c : text) {
    if (!valid_uri_byte(static_cast<unsigned char>(c))) return fail("invalid uri character");
  }
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail("missing scheme");
  std::string_view scheme = text.substr(0, sep);
  if (!valid_scheme(scheme)) return fail("invalid format");
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return fail("missing authority");
  auto parsed = boost::urls::parse_authority(authority);
  if (!parsed) return fail("invalid authority");
  if (parsed->host().empty()) return fail("missing authority");
  if (parsed->has_port() && !valid_port(parsed->port())) return fail("invalid port");
  std::string host(parsed->encoded_host());
  std::size_t b = host.find_first_not_of('[');
  std::size_t e = host.find_last_not_of(']');
  host = b == std::string::npos ? std::string() : host.substr(b, e - b + 1);
  return ParsedUpstream(async::in_place_value, Upstream{text::ascii_lower(scheme), std::string(authority), std::move(host)});
}

std::string join_set(const std::set<std::string>& s) {
  std::string out = "{";
  for (auto it = s.begin(); it != s.end(); ++it) out += (it == s.begin() ? "\"" : ", \"") + *it + "\"";
  return out + "}";
}

}  // namespace

async::TextResult<std::size_t> MappingTable::replace_all(const std::vector<Mapping>& mappings) {
  std::map<std::string, Target> by_domain;
  std::set<std::string> insecure;
  std::map<std::string, std::set<std::string>> pins;
  std::size_t count = 0;
  auto fail = [](std::string e) { return async::TextResult<std::size_t>(async::in_place_error, std::move(e)); };

  for (const Mapping& m : mappings) {
    if (!m.enabled) continue;
    auto parsed = parse_upstream(m.upstream);
    if (!parsed) return fail(m.upstream + ": " + parsed.error());
    const Upstream& up = *parsed;
    if (up.scheme != "http" && up.scheme != "https") return fail(m.upstream + ": scheme must be http/https");
    if (up.scheme == "https") {
      if (!m.tls) return fail(m.upstream + ": https upstream requires tls mode");
      std::string host = text::unicode_lower(up.host);
      if (m.tls->mode == TlsMode::Mode::Insecure) {
        insecure.insert(std::move(host));
      } else {
        pins[std::move(host)].insert(text::ascii_lower(m.tls->pinned_cert_sha256));
      }
    }
    std::string domain = text::unicode_lower(m.domain);
    if (auto it = by_domain.find(domain); it != by_domain.end()) {
      return fail("domain " + domain + " 在本批映射中重复（id " + it->second.mapping_id + " 与 " + m.id +
                  "）：同一 domain 只能有一条 enabled 映射");
    }
    by_domain.emplace(std::move(domain), Target{m.id, up.scheme, up.authority});
    ++count;
  }
  for (const auto& host : insecure) {
    if (pins.contains(host)) {
      return fail("上游 host " + host +
                  " 同时存在 pin 与 insecure 策略：M1 的 TLS 策略按 host 生效（无端口粒度），请统一两条映射的策略或拆分上游 host");
    }
  }
  by_domain_ = std::move(by_domain);
  insecure_hosts_ = std::move(insecure);
  pins_by_host_ = std::move(pins);
  return async::TextResult<std::size_t>(async::in_place_value, count);
}

bool MappingTable::contains_domain(std::string_view host) const {
  return by_domain_.contains(text::unicode_lower(host));
}

std::optional<RewrittenUri> MappingTable::rewrite(std::string_view uri) const {
  if (by_domain_.empty()) return std::nullopt;
  auto parsed = boost::urls::parse_uri_reference(uri);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const Target* target = target_for(parsed->encoded_host());
  if (!target) return std::nullopt;
  const Target& t = *target;
  std::string path_query(parsed->encoded_path());
  if (parsed->has_query()) path_query += "?" + std::string(parsed->encoded_query());
  if (path_query.empty() || path_query.front() == '?') path_query.insert(0, "/");  // "/" before a query too
  return RewrittenUri{t.scheme + "://" + t.authority + path_query, t.mapping_id};
}

const Target* MappingTable::target_for(std::string_view host) const {
  if (by_domain_.empty()) return nullptr;
  auto it = by_domain_.find(text::unicode_lower(host));
  return it == by_domain_.end() ? nullptr : &it->second;
}

std::optional<HostPolicy> MappingTable::policy_for_host(std::string_view host) const {
  std::string key = text::unicode_lower(host);
  if (insecure_hosts_.contains(key)) return HostPolicy{HostPolicy::Kind::Insecure, {}};
  if (auto it = pins_by_host_.find(key); it != pins_by_host_.end()) {
    return HostPolicy{HostPolicy::Kind::Pinned, it->second};
  }
  return std::nullopt;
}

std::string MappingTable::debug_text() const {
  std::string out = "MappingTable { by_domain: {";
  bool first = true;
  for (const auto& [domain, t] : by_domain_) {
    out += (first ? "\"" : ", \"") + domain + "\": Target { mapping_id: \"" + t.mapping_id +
           "\", scheme: \"" + t.scheme + "\", authority: \"" + t.authority + "\" }";
    first = false;
  }
  out += "}, insecure_hosts: " + join_set(insecure_hosts_) + ", pins_by_host: {";
  first = true;
  for (const auto& [host, set] : pins_by_host_) {
    out += (first ? "\"" : ", \"") + host + "\": " + join_set(set);
    first = false;
  }
  return out + "} }";
}

}  // namespace kelvo::rules
