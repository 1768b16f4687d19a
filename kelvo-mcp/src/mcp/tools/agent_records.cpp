#include "mcp/tools/agent_records.h"

#include <initializer_list>
#include <utility>

#include "mcp/base64_strict.h"
#include "mcp/tools/findings_text.h"
#include "text/utf8.h"

namespace kelvo::mcp::tools {
namespace {

Json copy_of(const Json& from, std::string_view key, Json fallback = nullptr) {
  const Json* v = member(from, key);
  return v ? *v : std::move(fallback);
}

std::string text_or_empty(const Json& from, std::string_view key) {
  const Json* v = member(from, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// Record key from source key, each value copied.
Json copy_keys(const Json& from, std::initializer_list<std::pair<const char*, const char*>> keys) {
  Json out = Json::object();
  for (const auto& [to, source] : keys) out[to] = copy_of(from, source);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string first_content_type(const Json& detail, std::string_view headers_key) {
  const Json* headers = member(detail, headers_key);
  if (!headers || !headers->is_array()) return "";
  for (const Json& pair : *headers) {
    if (!pair.is_array() || pair.size() < 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
    if (ascii_iequals(pair[0].get_ref<const std::string&>(), "content-type")) {
      return pair[1].get<std::string>();
    }
  }
  return "";
}

// Longest prefix of at most `max` bytes that ends on a character boundary.
std::size_t cut_at_boundary(const std::string& text, std::uint64_t max) {
  if (text.size() <= max) return text.size();
  std::size_t cut = static_cast<std::size_t>(max);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

Json summary_dto(const Json& s) {
  Json out = copy_keys(s, {{"completed", "completed"},
                           {"content_type", "contentType"},
                           {"duration_ms", "durationMs"},
                           {"error", "error"},
                           {"id", "flowId"},
                           {"method", "method"},
                           {"resp_size", "respSize"},
                           {"seq", "seq"},
                           {"status", "status"}});
  const Json* ts = member(s, "ts");
  out["time"] = ts && is_plain_uint(*ts) ? format_iso_ms(ts->get<std::uint64_t>()) : "";
  out["url"] = text_or_empty(s, "scheme") + "://" + text_or_empty(s, "host") + text_or_empty(s, "path");
  return out;
}

Json message_dto(const Json& e) {
  return copy_keys(e, {{"kind", "kind"},
                       {"level", "level"},
                       {"line", "line"},
                       {"nav_gen", "navGen"},
                       {"page_url_at_capture", "pageUrlAtCapture"},
                       {"received_at", "receivedAt"},
                       {"seq", "seq"},
                       {"source", "sourceUrl"},
                       {"text", "text"}});
}

Json body_field(const Json& detail, std::string_view body_key, std::string_view meta_key,
                std::string_view headers_key, std::uint64_t max_bytes) {
  const Json meta = copy_of(detail, meta_key, Json::object());
  const Json total = copy_of(meta, "total", 0);
  const Json* flag = member(meta, "truncated");
  const bool stored_truncated = flag && flag->is_boolean() && flag->get<bool>();
  if (const Json* dropped = member(meta, "dropped"); dropped && *dropped == true) {
    return Json{{"note", "dropped by memory budget"}, {"size", total}};
  }
  auto bytes = decode_base64_strict(text_or_empty(detail, body_key));
  if (!bytes || bytes->empty()) return Json{{"size", 0}};
  // The service stores a body only up to its limit, which may fall inside a character.
  if (stored_truncated) bytes->resize(text::length_before_cut_character(*bytes));
  if (text::is_valid_utf8(*bytes)) {
    const std::size_t keep = cut_at_boundary(*bytes, max_bytes);
    return Json{{"original_size", total},
                {"text", bytes->substr(0, keep)},
                {"truncated", bytes->size() > max_bytes || stored_truncated}};
  }
  return Json{{"content_type", first_content_type(detail, headers_key)},
              {"note", "binary body omitted"},
              {"size", total},
              {"truncated", stored_truncated}};
}

Json omitted_body(const Json& detail, std::string_view meta_key) {
  const Json* meta = member(detail, meta_key);
  return Json{{"note",
               "omitted by default \u2014 pass include_bodies: true to include (with masking on, "
               "credential fields of JSON and form bodies are masked; other bodies are shown as "
               "captured)"},
              {"size", meta ? copy_of(*meta, "total") : Json(nullptr)}};
}

Json device_dto(const Json& device) {
  Json pages = Json::array();
  const Json* apps = member(device, "apps");
  if (apps && apps->is_array()) {
    for (const Json& app : *apps) {
      const Json* app_pages = member(app, "pages");
      if (!app_pages || !app_pages->is_array()) continue;
      for (const Json& page : *app_pages) {
        Json record = copy_keys(page, {{"page_handle", "pageHandle"},
                                       {"state", "state"},
                                       {"title", "title"},
                                       {"url", "url"}});
        record["app_bundle"] = copy_of(app, "bundleId");
        pages.push_back(std::move(record));
      }
    }
  }
  return Json{{"device_id", copy_of(device, "deviceId")}, {"pages", std::move(pages)}};
}

}  // namespace kelvo::mcp::tools
