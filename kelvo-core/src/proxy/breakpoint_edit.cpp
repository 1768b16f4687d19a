// Applying a front-end's edit to a held message, part by part.
#include "log/log.h"
#include "proxy/breakpoint_hold.h"
#include "proxy/header_tools.h"
#include "protocol/base64.h"

namespace kelvo::proxy {
namespace {

auto logger() { return log::get("kelvo_core"); }

bool bad_value_byte(unsigned char c) { return c <= 8 || (c >= 10 && c <= 31) || c == 127; }

// Same values under each name, in order; the order between names does not count.
bool same_headers(const intercept::Headers& a, const intercept::Headers& b) {
  if (a.size() != b.size()) return false;
  for (const auto& g : a.grouped())
    if (b.get_all(g.name) != g.values) return false;
  return true;
}

constexpr std::string_view kFramingNames[] = {"host", "content-length", "transfer-encoding"};

}  // namespace

bool replace_headers_if_different(intercept::Headers& headers,
                                  const std::optional<std::vector<json_read::HeaderPair>>& edited) {
  if (!edited) return false;
  intercept::Headers next;
  for (const auto& [name, value] : *edited) {
    bool ok = is_token(name);
    for (unsigned char c : value) ok = ok && !bad_value_byte(c);
    if (!ok) {
      logger()->warn("breakpoint edited header invalid, skipped: {}", name);
      continue;
    }
    next.append(intercept::lower_name(name), value);
  }
  for (auto name : kFramingNames) {
    next.remove(name);
    for (auto v : headers.get_all(name)) next.append(name, v);
  }
  if (same_headers(next, headers)) return false;
  // Keep the spelling the message arrived with for names it already had.
  for (auto& f : next.fields())
    for (const auto& old : headers.fields())
      if (old.name == f.name) {
        f.spelling = old.spelling;
        break;
      }
  headers = std::move(next);
  return true;
}

bool replace_body_if_different(intercept::Headers& headers, std::string* body, const std::optional<std::string>& edited) {
  if (!body || !edited) return false;
  auto decoded = protocol::base64_decode(*edited);
  if (!decoded) {
    logger()->warn("breakpoint edited body not valid base64, ignored");
    return false;
  }
  if (*decoded == *body) return false;
  *body = std::move(*decoded);
  headers.remove("transfer-encoding");
  headers.remove("content-length");
  headers.append("content-length", std::to_string(body->size()));
  return true;
}

ResponseEditFlags apply_response_edit(intercept::Headers& headers, unsigned& status, std::string* body,
                                      const breakpoint::BreakpointEdit& edit) {
  ResponseEditFlags flags;
  flags.headers_changed = replace_headers_if_different(headers, edit.headers);
  if (edit.status) {
    const unsigned s = *edit.status;
    if (s < 100 || s > 999) {
      logger()->warn("breakpoint edited status invalid, ignored: {}", s);
    } else if (s < 200) {
      logger()->warn("breakpoint edited status 1xx not allowed, ignored: {}", s);
    } else if (s != status) {
      status = s;
      flags.status_changed = true;
    }
  }
  flags.body_changed = replace_body_if_different(headers, body, edit.body_b64);
  return flags;
}

bool apply_request_edit(intercept::Headers& headers, std::string& method, std::string* body, const breakpoint::BreakpointEdit& edit) {
  bool changed = replace_headers_if_different(headers, edit.headers);
  if (edit.method) {
    if (!is_token(*edit.method)) {
      logger()->warn("breakpoint edited method invalid, ignored: {}", *edit.method);
    } else if (*edit.method != method) {
      method = *edit.method;
      changed = true;
    }
  }
  return replace_body_if_different(headers, body, edit.body_b64) || changed;
}

bool apply_url_edit(intercept::Uri& target, const intercept::Uri& reference, const breakpoint::BreakpointEdit& edit) {
  if (!edit.url) return false;
  if (*edit.url == reference.to_string()) return false;
  auto uri = intercept::Uri::parse(*edit.url);
  if (!uri || uri->scheme.empty() || !uri->has_authority() || uri->host().empty()) {
    logger()->warn("breakpoint edited url invalid, ignored: {}", *edit.url);
    return false;
  }
  target = std::move(*uri);
  return true;
}

}  // namespace kelvo::proxy
