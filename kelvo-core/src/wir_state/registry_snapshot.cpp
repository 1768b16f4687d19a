#include "wir_state/registry.h"

namespace kelvo::wir_state {
namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

const char* page_state_word(const PageState& s) {
  switch (s.kind) {
    case PageState::Kind::Live: return "connected";
    case PageState::Kind::Orphaned: return "unavailable";
    case PageState::Kind::Gone: return "gone";
  }
  return "gone";
}

json page_json(const PageEntry& page) {
  return {{"lastSeq", page.console.last_seq()},
          {"navGen", page.nav_gen},
          {"pageHandle", page.handle},
          {"state", page_state_word(page.state)},
          {"title", optional_text(page.title)},
          {"url", optional_text(page.url)}};
}

json app_json(const AppEntry& app, bool redact) {
  json pages = json::array();
  for (const auto& page : app.pages) pages.push_back(page_json(page));
  json out = {{"bundleId", app.bundle_id}, {"pages", std::move(pages)}};
  if (!redact) out["name"] = optional_text(app.name);
  return out;
}

json device_json(const DeviceEntry& d, bool redact) {
  json apps = json::array();
  for (const auto& app : d.apps) apps.push_back(app_json(app, redact));
  bool is_error = d.state.kind == DeviceState::Kind::Error;
  json out = {{"apps", std::move(apps)},
              {"connection", "usb"},
              {"deviceId", d.device_id},
              {"errorKind", is_error ? json(d.state.error_kind) : json(nullptr)},
              {"state", d.state.word()}};
  if (!redact) {
    out["name"] = optional_text(d.name);
    out["udid"] = d.udid;
  }
  return out;
}

}  // namespace

// Objects are nlohmann's sorted maps, so keys come out in ascending byte order.
json Registry::snapshot(bool redact) const {
  json list = json::array();
  for (const auto& d : devices) list.push_back(device_json(d, redact));
  return {{"devices", std::move(list)}};
}

}  // namespace kelvo::wir_state
