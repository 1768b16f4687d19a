#include "wir_manager/registry_updates.h"

#include "log/log.h"
#include "wir_state/console_budget.h"
#include "wir_state/console_text.h"

namespace kelvo::wir_manager {

bool app_accepted(const wir::WirApp& app) {
  if (!app.bundle_id || app.is_proxy) return false;
  const std::string& b = *app.bundle_id;
  return b == "com.apple.mobilesafari" || !b.starts_with("com.apple.");
}

bool apply_page_event(wir_state::Registry& reg, std::string_view udid, std::uint64_t conn_gen,
                      const std::string& handle, const wir::PageEvent& event, std::uint64_t received_at) {
  wir_state::DeviceEntry* dev = reg.device_mut(udid);
  if (!dev || dev->conn_gen != conn_gen) return false;
  wir_state::PageEntry* p = reg.page_mut(handle);
  if (auto* c = std::get_if<wir::page_ev::ConsoleMessage>(&event)) {
    if (p) {
      std::optional<std::string_view> source;
      if (c->url) source = *c->url;
      p->console.push(wir_state::level_word(c->level), c->text, received_at, p->url.value_or(""), p->nav_gen,
                      source, c->line);
    }
    wir_state::enforce_global_budget(reg.devices);
    return false;
  }
  if (auto* n = std::get_if<wir::page_ev::FrameNavigated>(&event)) {
    if (!p) return false;
    auto cut = wir_state::truncate_at_boundary(n->url, wir_state::Registry::kMaxTitleUrl);
    p->url = cut.text;
    p->nav_gen += 1;
    p->console.push_navigation(cut.text, p->nav_gen, received_at);
    // Markers take console room too: a device that only navigates stays inside the budget.
    wir_state::enforce_global_budget(reg.devices);
    return true;
  }
  log::get("kelvo_core::wir")->debug("console.messagesCleared (缓冲不清) handle={}", handle);
  return false;
}

void mark_navigations(wir_state::Registry& reg, const std::vector<std::string>& handles, std::uint64_t received_at) {
  for (const auto& h : handles)
    if (wir_state::PageEntry* p = reg.page_mut(h))
      p->console.push_navigation(p->url.value_or(""), p->nav_gen, received_at);
  if (!handles.empty()) wir_state::enforce_global_budget(reg.devices);
}

}  // namespace kelvo::wir_manager
