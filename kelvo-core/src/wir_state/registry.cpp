#include "wir_state/registry.h"

#include <algorithm>
#include <unordered_set>

#include "wir_state/console_text.h"

namespace kelvo::wir_state {
namespace {

void orphan(PageEntry& page, Instant now) {
  page.state = PageState::orphaned(now);
  page.attached = false;
}

std::optional<std::string> cut_listed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return truncate_at_boundary(*text, Registry::kMaxTitleUrl).text;
}

// A pending navigation is resolved by the first listing whose URL differs from the one the
// navigation started from.
bool resolve_navigation(PageEntry& page, const std::optional<std::string>& url) {
  if (!page.nav_pending || url == page.pre_nav_url) return false;
  page.nav_pending = false;
  page.pre_nav_url.reset();
  return true;
}

}  // namespace

const char* DeviceState::word() const {
  switch (kind) {
    case Kind::Pairing: return "pairing";
    case Kind::Unpaired: return "unpaired";
    case Kind::Connected: return "connected";
    case Kind::Error: return "error";
  }
  return "error";
}

DeviceEntry* Registry::device_mut(std::string_view udid) {
  for (auto& d : devices)
    if (d.udid == udid) return &d;
  return nullptr;
}

DeviceEntry& Registry::upsert_device(std::string_view udid, std::uint32_t usbmux_id, std::optional<std::string> name) {
  // Generations go on from the udid's last one, also when its entry was dropped meanwhile: the
  // end of a connection from before a re-plug must never match the connection after it.
  auto last = conn_gens_.find(udid);
  if (last == conn_gens_.end()) last = conn_gens_.emplace(std::string(udid), 0).first;
  const std::uint64_t gen = ++last->second;
  if (DeviceEntry* d = device_mut(udid)) {
    d->conn_gen = gen;
    d->usbmux_id = usbmux_id;
    if (name) d->name = std::move(name);
    return *d;
  }
  DeviceEntry entry;
  if (auto it = device_ids.find(udid); it != device_ids.end()) {
    entry.device_id = std::move(it->second);
    device_ids.erase(it);
  } else {
    entry.device_id = "dev-" + std::to_string(++device_counter);
  }
  entry.udid = std::string(udid);
  entry.name = std::move(name);
  entry.usbmux_id = usbmux_id;
  entry.state = DeviceState::connected();
  entry.conn_gen = gen;
  devices.push_back(std::move(entry));
  return devices.back();
}

void Registry::drop_device(std::string_view udid) {
  auto it = std::find_if(devices.begin(), devices.end(), [&](const DeviceEntry& d) { return d.udid == udid; });
  if (it == devices.end()) return;
  device_ids[it->udid] = it->device_id;
  std::erase_if(gone_pages, [&](const auto& g) { return g.first == udid; });
  devices.erase(it);
}

void Registry::remove_device(std::string_view udid, std::uint64_t conn_gen, Instant now) {
  DeviceEntry* d = device_mut(udid);
  if (!d || d->conn_gen != conn_gen) return;
  for (auto& app : d->apps)
    for (auto& page : app.pages)
      if (page.state.is_live()) orphan(page, now);
}

std::optional<std::uint64_t> Registry::device_conn_gen(std::string_view udid) const {
  for (const auto& d : devices)
    if (d.udid == udid) return d.conn_gen;
  return std::nullopt;
}

std::vector<std::string> Registry::app_disconnected(std::string_view udid, std::string_view app_id,
                                                    std::uint64_t conn_gen, Instant now) {
  std::vector<std::string> out;
  DeviceEntry* d = device_mut(udid);
  if (!d || d->conn_gen != conn_gen) return out;
  auto app = std::find_if(d->apps.begin(), d->apps.end(), [&](const AppEntry& a) { return a.app_id == app_id; });
  if (app == d->apps.end()) return out;
  for (auto& page : app->pages) {
    if (!page.state.is_live()) continue;
    orphan(page, now);
    out.push_back(page.handle);
  }
  return out;
}

PageEntry& Registry::create_page(AppEntry& app, const wir::WirPage& listed, std::optional<std::string> title,
                                 std::optional<std::string> url, std::uint64_t conn_gen, ConsoleBuffer console) {
  PageEntry page;
  page.handle = "pg-" + std::to_string(++page_counter);
  page.app_id = app.app_id;
  page.console = std::move(console);
  page.title = std::move(title);
  page.url = std::move(url);
  page.state = PageState::live();
  page.page_id = listed.page_id;
  page.conn_gen = conn_gen;
  app.pages.push_back(std::move(page));
  return app.pages.back();
}

// The orphaned page of the device with this bundle and URL and the smallest page id, the
// first met on a tie; whatever connection listed it.
PageEntry* Registry::takeover_candidate(DeviceEntry& device, std::string_view bundle, std::string_view url) {
  PageEntry* best = nullptr;
  for (auto& app : device.apps) {
    if (app.bundle_id != bundle) continue;
    for (auto& page : app.pages) {
      if (!page.state.is_orphaned() || page.url != url) continue;
      if (!best || page.page_id < best->page_id) best = &page;
    }
  }
  return best;
}

ListingDelta Registry::apply_listing(std::string_view udid, std::uint64_t conn_gen, std::uint64_t gen,
                                     const wir::WirApp& record, const std::vector<wir::WirPage>& listed,
                                     Instant now) {
  ListingDelta delta;
  if (gen != generation) return delta;
  DeviceEntry* device = device_mut(udid);
  if (!device || device->conn_gen != conn_gen) return delta;

  std::string bundle = record.bundle_id.value_or("");
  auto app_it = std::find_if(device->apps.begin(), device->apps.end(),
                             [&](const AppEntry& a) { return a.app_id == record.app_id; });
  if (app_it != device->apps.end()) {
    app_it->bundle_id = bundle;
    if (record.name) app_it->name = record.name;
  } else {
    device->apps.push_back(AppEntry{record.app_id, bundle, record.name, {}});
    app_it = device->apps.end() - 1;
  }
  const std::size_t app_index = static_cast<std::size_t>(app_it - device->apps.begin());

  std::vector<const wir::WirPage*> web;
  for (const auto& p : listed)
    if (p.page_type == "WIRTypeWebPage") web.push_back(&p);
  std::stable_sort(web.begin(), web.end(), [](const auto* a, const auto* b) { return a->page_id < b->page_id; });
  std::unordered_set<std::uint64_t> listed_ids;
  for (const auto* p : web) listed_ids.insert(p->page_id);

  for (const wir::WirPage* p : web) {
    // push_gone may delete pages anywhere on the device, so the application is found afresh.
    AppEntry& app = device->apps[app_index];
    auto title = cut_listed(p->title);
    auto url = cut_listed(p->url);
    auto found = std::find_if(app.pages.begin(), app.pages.end(), [&](const PageEntry& e) {
      return e.conn_gen == conn_gen && e.page_id == p->page_id && !e.state.is_gone();
    });
    if (found != app.pages.end()) {
      bool was_live = found->state.is_live();
      bool changed = title != found->title || url != found->url;
      if (!was_live) {
        found->state = PageState::live();
        found->attached = false;
      }
      bool navigated = resolve_navigation(*found, url);
      found->title = std::move(title);
      found->url = std::move(url);
      if (navigated) delta.navigated.push_back(found->handle);
      if (!was_live)
        delta.revived.push_back(found->handle);
      else if (changed)
        delta.changed.push_back(found->handle);
      continue;
    }
    ConsoleBuffer console;
    std::optional<std::string> taken_over;
    if (url) {
      if (PageEntry* candidate = takeover_candidate(*device, bundle, *url)) {
        console = std::move(candidate->console);
        candidate->console = ConsoleBuffer();
        candidate->state = PageState::gone();
        candidate->attached = false;
        candidate->superseded = true;
        taken_over = candidate->handle;
        push_gone(udid, *taken_over);
      }
    }
    PageEntry& created = create_page(device->apps[app_index], *p, std::move(title), std::move(url), conn_gen,
                                     std::move(console));
    delta.added.push_back(created.handle);
    if (taken_over) delta.superseded.push_back(*taken_over);
  }

  for (auto& page : device->apps[app_index].pages) {
    if (!page.state.is_live() || listed_ids.contains(page.page_id)) continue;
    orphan(page, now);
    delta.orphaned.push_back(page.handle);
  }
  return delta;
}

std::vector<std::string> Registry::sweep(Instant now) {
  struct Due {
    Instant since;
    std::string udid;
    std::string handle;
  };
  std::vector<Due> due;
  for (const auto& d : devices)
    for (const auto& app : d.apps)
      for (const auto& page : app.pages)
        if (page.state.is_orphaned() &&
            std::chrono::duration_cast<std::chrono::seconds>(now - page.state.since) >= kOrphanTimeout)
          due.push_back({page.state.since, d.udid, page.handle});
  std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.since < b.since; });

  std::vector<std::string> out;
  for (auto& item : due) {
    if (DeviceEntry* d = device_mut(item.udid)) {
      for (auto& app : d->apps)
        for (auto& page : app.pages)
          if (page.handle == item.handle) {
            page.state = PageState::gone();
            page.attached = false;
          }
    }
    push_gone(item.udid, item.handle);
    out.push_back(std::move(item.handle));
  }
  return out;
}

void Registry::push_gone(std::string_view udid, std::string_view handle) {
  gone_pages.emplace_back(std::string(udid), std::string(handle));
  while (gone_pages.size() > kMaxGonePages) {
    std::string old_udid = std::move(gone_pages.front().first);
    std::string old_handle = std::move(gone_pages.front().second);
    gone_pages.pop_front();
    if (DeviceEntry* d = device_mut(old_udid))
      for (auto& app : d->apps) std::erase_if(app.pages, [&](const PageEntry& p) { return p.handle == old_handle; });
  }
}

void Registry::clear_all() {
  devices.clear();
  gone_pages.clear();
  device_ids.clear();
}

PageEntry* Registry::page_mut(std::string_view handle) {
  for (auto& d : devices)
    for (auto& app : d.apps)
      for (auto& page : app.pages)
        if (page.handle == handle) return &page;
  return nullptr;
}

DeviceCmdTx Registry::device_cmd_tx_for_page(std::string_view handle) const {
  for (const auto& d : devices)
    for (const auto& app : d.apps)
      for (const auto& page : app.pages)
        if (page.handle == handle) return d.cmd_tx;
  return nullptr;
}

}  // namespace kelvo::wir_state
