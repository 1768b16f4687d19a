#pragma once
// The rewrite table: header, status and body rewrites, replaced whole by "rewrite.replaceAll"
// and queried per request and response under its read lock.
//
// The queries take the proxy's header container by template: anything with
//   void append(string_view name, string_view value);   // after the name's existing values
//   void set(string_view name, string_view value);      // replaces every value of the name
//   std::size_t remove(string_view name);               // how many were removed
// (kelvo::intercept::Headers fits; names are compared without case and stored lower-cased by it).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rules/header_checks.h"
#include "rules/rule_types.h"

namespace kelvo::rules {

namespace rewrite {

// Adds the header unless the name or value is refused; true when added.
template <class Headers>
bool add_header(Headers& h, std::string_view name, std::string_view value) {
  if (!rules::valid_header_name(name) || !rules::valid_header_value(value)) return false;
  h.append(name, value);
  return true;
}

// Replaces every value of the name by this one unless refused; true when set (also when the
// header already had that value).
template <class Headers>
bool set_header(Headers& h, std::string_view name, std::string_view value) {
  if (!rules::valid_header_name(name) || !rules::valid_header_value(value)) return false;
  h.set(name, value);
  return true;
}

// Removes every value of the name; true when at least one was there.
template <class Headers>
bool remove_header(Headers& h, std::string_view name) {
  if (!rules::valid_header_name(name)) return false;
  return h.remove(name) > 0;
}

}  // namespace rewrite

class RewriteList {
 public:
  using Kind = RewriteAction::Kind;

  // Returns the number of rules given.
  std::size_t replace_all(bool enabled, std::vector<RewriteRule> rules);

  // Ids of the rules that changed a request header, in rule order.
  template <class Headers>
  std::vector<std::string> apply_request_headers(std::string_view host, std::string_view path,
                                                 std::string_view method, Headers& headers) const {
    std::vector<std::string> ids;
    for (const RewriteRule* rule : applying(host, path, method)) {
      bool changed = false;
      for (const auto& a : rule->actions) {
        if (a.kind == Kind::SetRequestHeader) changed |= rewrite::set_header(headers, a.name, a.value);
        if (a.kind == Kind::AddRequestHeader) changed |= rewrite::add_header(headers, a.name, a.value);
        if (a.kind == Kind::RemoveRequestHeader) changed |= rewrite::remove_header(headers, a.name);
      }
      if (changed) ids.push_back(rule->id);
    }
    return ids;
  }

  // Applies response header and status actions; returns the status to use. Ids of rules that
  // changed something are appended to `ids` unless already there.
  template <class Headers>
  std::uint16_t apply_response_headers_status(std::string_view host, std::string_view path,
                                              std::string_view method, Headers& headers,
                                              std::uint16_t status,
                                              std::vector<std::string>& ids) const {
    for (const RewriteRule* rule : applying(host, path, method)) {
      bool changed = false;
      for (const auto& a : rule->actions) {
        if (a.kind == Kind::SetResponseHeader) changed |= rewrite::set_header(headers, a.name, a.value);
        if (a.kind == Kind::AddResponseHeader) changed |= rewrite::add_header(headers, a.name, a.value);
        if (a.kind == Kind::RemoveResponseHeader) changed |= rewrite::remove_header(headers, a.name);
        if (a.kind == Kind::SetStatus) {
          status = a.status;
          changed = true;
        }
      }
      if (changed && std::find(ids.begin(), ids.end(), rule->id) == ids.end()) ids.push_back(rule->id);
    }
    return status;
  }

  // (rule id, its body replacements in action order) for each applying rule that has any.
  std::vector<std::pair<std::string, std::vector<BodyReplace>>> response_body_replaces(
      std::string_view host, std::string_view path, std::string_view method) const;

  bool enabled() const { return enabled_; }
  const std::vector<RewriteRule>& rules() const { return rules_; }

 private:
  // The enabled rules whose matcher accepts the request, in list order; none when switched off.
  std::vector<const RewriteRule*> applying(std::string_view host, std::string_view path,
                                           std::string_view method) const;

  std::vector<RewriteRule> rules_;
  bool enabled_ = false;
};

}  // namespace kelvo::rules
