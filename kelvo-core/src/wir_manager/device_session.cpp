#include "wir_manager/device_session.h"

#include <optional>
#include <utility>
#include <variant>

#include "log/log.h"
#include "wir_manager/wir_log.h"
#include "protocol/protocol.h"
#include "state/clock.h"
#include "wir/console.h"
#include "wir_manager/registry_updates.h"

namespace kelvo::wir_manager {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

DeviceSession::DeviceSession(BridgeHandles bridge, std::string udid, std::uint64_t conn_gen,
                             std::uint64_t inspection_gen, std::chrono::steady_clock::duration eval_timeout)
    : bridge_(std::move(bridge)), udid_(std::move(udid)), conn_gen_(conn_gen), inspection_gen_(inspection_gen),
      pages_(new_wir_uuid(), eval_timeout) {}

bool DeviceSession::current() const {
  return bridge_.wir->inspection_enabled.load() && bridge_.wir->inspection_generation.load() == inspection_gen_;
}

wir_state::Instant DeviceSession::next_wake() const {
  wir_state::Instant at = next_tick_;
  if (auto d = pages_.earliest_eval_deadline(); d && *d < at) at = *d;
  return at;
}

void DeviceSession::orphan_pages() { bridge_.wir->registry.lock()->remove_device(udid_, conn_gen_, Clock::now()); }

void DeviceSession::emit_pages_changed(const nlohmann::json& snapshot) {
  bridge_.events->emit(protocol::notify("wir.pagesChanged", snapshot));
}

Outbox DeviceSession::on_timers(wir_state::Instant now) {
  Outbox out;
  if (now >= next_tick_) {
    for (const auto& [id, app] : known_apps_) out.push_back(wir::forward_get_listing(pages_.connection_id(), id));
    next_tick_ += kListingInterval;
  }
  if (auto d = pages_.earliest_eval_deadline(); d && *d <= now) pages_.expire_evals(now);
  return out;
}

Outbox DeviceSession::on_command(wir_state::DeviceCmd cmd, wir_state::Instant now) {
  Outbox out;
  if (auto* at = std::get_if<wir_state::AttachCmd>(&cmd)) {
    auto reg = bridge_.wir->registry.lock();
    if (auto f = pages_.prepare_attach(*reg, at->page_handle, true)) out.push_back(std::move(*f));
  } else {
    auto& ev = std::get<wir_state::EvaluateCmd>(cmd);
    if (auto f = pages_.accept_evaluation(ev.page_handle, ev.expression, std::move(ev.reply), now))
      out.push_back(std::move(*f));
  }
  return out;
}

Outbox DeviceSession::on_frame(wir::RawFrame frame) {
  wir::WirEvent e = wir::parse_event(std::move(frame));
  Outbox out;
  if (auto* c = std::get_if<wir::ev::AppConnected>(&e)) accept_app(c->app, out);
  else if (auto* u = std::get_if<wir::ev::AppUpdated>(&e)) accept_app(u->app, out);
  else if (auto* l = std::get_if<wir::ev::AppList>(&e)) {
    for (const auto& app : l->apps) accept_app(app, out);
  } else if (auto* d = std::get_if<wir::ev::AppDisconnected>(&e)) on_app_gone(d->app_id);
  else if (auto* li = std::get_if<wir::ev::Listing>(&e)) out = on_listing(std::move(*li));
  else if (auto* s = std::get_if<wir::ev::SocketData>(&e)) out = on_socket_data(std::move(*s));
  else if (auto* o = std::get_if<wir::ev::OtherSelector>(&e))
    logger()->debug("wir unknown selector ignored selector={}", o->selector);
  return out;
}

void DeviceSession::accept_app(const wir::WirApp& app, Outbox& out) {
  if (!app_accepted(app)) return;
  known_apps_.insert_or_assign(app.app_id, app);
  out.push_back(wir::forward_get_listing(pages_.connection_id(), app.app_id));
}

void DeviceSession::on_app_gone(const std::string& app_id) {
  known_apps_.erase(app_id);
  std::vector<std::string> gone;
  std::optional<nlohmann::json> snap;
  {
    auto reg = bridge_.wir->registry.lock();
    gone = reg->app_disconnected(udid_, app_id, conn_gen_, Clock::now());
    if (!gone.empty()) snap = reg->snapshot(false);
  }
  pages_.forget_pages(gone);
  if (snap) emit_pages_changed(*snap);
}

Outbox DeviceSession::on_listing(wir::ev::Listing l) {
  std::vector<std::pair<std::string, bool>> attach;  // handle, forced
  std::vector<std::string> forget;
  std::optional<nlohmann::json> snap;
  {
    auto reg = bridge_.wir->registry.lock();
    auto app = known_apps_.find(l.app_id);
    if (app == known_apps_.end()) return {};
    wir_state::ListingDelta d =
        reg->apply_listing(udid_, conn_gen_, inspection_gen_, app->second, l.pages, Clock::now());
    mark_navigations(*reg, d.navigated, now_ms());
    for (const auto& h : d.added) attach.emplace_back(h, listing_seen_);
    for (const auto& h : d.revived) attach.emplace_back(h, false);
    forget = d.orphaned;
    forget.insert(forget.end(), d.superseded.begin(), d.superseded.end());
    if (!d.empty()) snap = reg->snapshot(false);
    listing_seen_ = true;
  }
  pages_.forget_pages(forget);
  if (snap) emit_pages_changed(*snap);
  // A listing with more new pages than places attaches each in turn, pushing out the one
  // before: only the frames of pages still attached at the end are sent, so that a device
  // listing thousands of pages is not sent thousands of attachments it would answer.
  std::vector<std::pair<std::string, wir::Bytes>> frames;  // sender key, frame
  for (const auto& [h, force] : attach) {
    auto reg = bridge_.wir->registry.lock();
    if (auto f = pages_.prepare_attach(*reg, h, force)) frames.emplace_back(pages_.attachment(h)->sender_key, std::move(*f));
  }
  Outbox out;
  for (auto& [key, f] : frames)
    if (pages_.page_for_sender(key)) out.push_back(std::move(f));
  return out;
}

Outbox DeviceSession::on_socket_data(wir::ev::SocketData d) {
  const std::string* found = d.destination ? pages_.page_for_sender(*d.destination) : nullptr;
  if (!found) {
    logger()->debug("socketData: destination 未知/缺失,忽略帧 destination={}", d.destination.value_or(""));
    return {};
  }
  const std::string handle = *found;
  PageAttach* at = pages_.attachment(handle);
  if (!at) return {};
  // The multiplexer reads the message once and tells its kind: a reply or an event from a
  // target, a change of targets, or something to drop (not JSON, no or another method).
  wir::TargetEvent t = at->mux.on_socket_data(d.data);
  if (auto* r = std::get_if<wir::target_ev::Reply>(&t)) {
    if (r->is_eval) pages_.deliver_eval_reply(handle, *r);
    return {};
  }
  if (auto* ev = std::get_if<wir::target_ev::Event>(&t)) {
    on_page_event(handle, *ev);
    return {};
  }
  if (std::holds_alternative<wir::target_ev::Ignored>(t)) return {};
  Outbox out;
  if (at->mux.needs_bootstrap()) {
    auto boot = at->mux.bootstrap_commands();
    if (boot)
      for (auto& cmd : boot.value()) out.push_back(pages_.socket_data(*at, std::move(cmd)));
  }
  if (std::holds_alternative<wir::target_ev::Committed>(t)) {
    auto reg = bridge_.wir->registry.lock();
    wir_state::PageEntry* p = reg->page_mut(handle);
    if (reg->device_conn_gen(udid_) == conn_gen_ && p) {
      p->nav_gen += 1;
      p->nav_pending = true;
      p->pre_nav_url = p->url;
    }
  }
  if (std::holds_alternative<wir::target_ev::Destroyed>(t) && !at->mux.current_target()) {
    pages_.forget_pages({handle});
    auto reg = bridge_.wir->registry.lock();
    wir_state::PageEntry* p = reg->page_mut(handle);
    if (reg->device_conn_gen(udid_) == conn_gen_ && p) p->attached = false;
  }
  Outbox queued = pages_.flush_queued_evals(handle);
  for (auto& f : queued) out.push_back(std::move(f));
  return out;
}

void DeviceSession::on_page_event(const std::string& handle, const wir::target_ev::Event& e) {
  auto pe = wir::parse_page_event(e.method, e.params);
  if (!pe) return;
  const std::uint64_t received = now_ms();
  std::optional<nlohmann::json> snap;
  {
    auto reg = bridge_.wir->registry.lock();
    if (apply_page_event(*reg, udid_, conn_gen_, handle, *pe, received)) snap = reg->snapshot(false);
  }
  if (snap) emit_pages_changed(*snap);
}

}  // namespace kelvo::wir_manager
