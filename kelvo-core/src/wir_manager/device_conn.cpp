#include "wir_manager/device_conn.h"

#include <variant>
#include <vector>

#include "logging/log.h"
#include "protocol/protocol.h"
#include "wir/console.h"
#include "wir/frame.h"
#include "wir/msg.h"
#include "wir_manager/conn_registry.h"
#include "wir_manager/page_table.h"

namespace kelvo::wir_manager {
namespace {

namespace asio = kasync::asio;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Outbox = std::vector<wir::Bytes>;

constexpr auto kListingInterval = std::chrono::seconds(3);
constexpr std::size_t kReadChunk = 65536;
constexpr std::size_t kInboxDepth = 16;

auto logger() { return log::get("kelvo_core::wir"); }

// Everything the loop waits for arrives in one queue, so the loop never cancels the read.
namespace item {
struct Read {
  kasync::error_code ec;
  wir::Bytes bytes;
};
struct CommandsClosed {};
struct Wake {};  // a policy change, a timer or the shutdown: the loop checks them all
}  // namespace item
using Item = std::variant<item::Read, DeviceCmd, item::CommandsClosed, item::Wake>;
using Inbox = kasync::Channel<Item>;

kasync::awaitable<void> read_loop(device::StreamPtr stream, std::shared_ptr<Inbox> inbox) {
  std::vector<std::uint8_t> buf(kReadChunk);
  for (;;) {
    auto [ec, n] = co_await stream->read_some(asio::buffer(buf));
    if (!ec && n == 0) ec = asio::error::eof;
    Item it{item::Read{ec, wir::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(ec ? 0 : n))}};
    auto [sent] = co_await inbox->async_send(kasync::error_code{}, std::move(it), kasync::as_result);
    if (sent || ec) co_return;
  }
}

kasync::awaitable<void> forward_cmds(DeviceCmdTx cmd, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    auto [ec, c] = co_await cmd->async_receive(kasync::as_result);
    Item it = ec ? Item{item::CommandsClosed{}} : Item{std::move(c)};
    auto [sent] = co_await inbox->async_send(kasync::error_code{}, std::move(it), kasync::as_result);
    if (sent || ec) co_return;
  }
}

kasync::awaitable<void> watch_policy(std::shared_ptr<AppState> state, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    co_await state->inspection_changed.notified();
    if (!inbox->is_open()) co_return;
    inbox->try_send(kasync::error_code{}, Item{item::Wake{}});
  }
}

// Closes and empties a channel. Closing alone would leave what it buffers (queued commands
// with their reply senders, read bytes) and its blocked senders in place until the channel
// itself goes: reset drops the buffer and cancels the senders, and the second close keeps it
// shut, since reset opens it again.
template <class Channel>
void close_and_empty(Channel& ch) {
  ch.close();
  ch.reset();
  ch.close();
}

// Closes the stream and both channels when the task ends, however it ends, and stops the
// policy watch. Queued commands are dropped, so their callers learn at once that no answer
// comes, and the reader and the command forwarder, wherever they wait, end and free what
// they hold.
struct Teardown {
  device::StreamPtr stream;
  DeviceCmdTx cmd;
  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<asio::cancellation_signal> stop_watch;
  ~Teardown() {
    stop_watch->emit(asio::cancellation_type::terminal);
    stream->close();
    close_and_empty(*cmd);
    close_and_empty(*inbox);
  }
};

class DeviceConn {
 public:
  DeviceConn(DeviceConnArgs a, kasync::Executor ex)
      : a_(std::move(a)), ex_(ex), inbox_(std::make_shared<Inbox>(ex, kInboxDepth)), wake_(ex),
        pages_(new_wir_uuid(), a_.eval_timeout) {}

  kasync::awaitable<DeviceConnEnd> run() {
    if (!current()) co_return DeviceConnEnd{};
    logger()->debug("wir device conn start udid={} name={} conn_gen={} inspection_gen={}", a_.udid,
                    a_.name.value_or(""), a_.conn_gen, a_.inspection_gen);
    auto stop_watch = std::make_shared<asio::cancellation_signal>();
    Teardown teardown{a_.stream, a_.cmd, inbox_, stop_watch};
    asio::co_spawn(ex_, read_loop(a_.stream, inbox_), asio::detached);
    asio::co_spawn(ex_, forward_cmds(a_.cmd, inbox_), asio::detached);
    // The signal is kept by the watch's own completion, so its slot never outlives it.
    asio::co_spawn(ex_, watch_policy(a_.state, inbox_),
                   asio::bind_cancellation_slot(stop_watch->slot(), [stop_watch](std::exception_ptr) {}));
    auto stop = a_.state->shutdown_token.on_cancel(
        [inbox = inbox_] { inbox->try_send(kasync::error_code{}, Item{item::Wake{}}); });

    Outbox hello{wir::report_identifier(pages_.connection_id())};
    std::optional<std::string> failed = co_await send(hello);
    if (failed) co_return DeviceConnEnd{failed};
    next_tick_ = Clock::now();

    for (;;) {
      if (!current() || a_.state->shutdown_token.is_cancelled()) co_return DeviceConnEnd{};
      std::vector<wir::RawFrame> frames;
      for (;;) {
        auto f = decoder_.next_frame();
        if (!f.ok()) {
          orphan_pages();
          const wir::WirError& e = f.error();
          if (e.kind() == wir::WirError::Kind::TooLarge)
            co_return DeviceConnEnd{"frame too large: " + std::to_string(e.announced_len())};
          co_return DeviceConnEnd{"decode: " + e.to_string()};
        }
        if (!f.value()) break;
        frames.push_back(std::move(*f.value()));
      }
      for (auto& f : frames) {
        Outbox out = on_frame(std::move(f));
        failed = co_await send(out);
        if (failed) co_return DeviceConnEnd{failed};
      }
      Outbox due = on_timers(Clock::now());
      failed = co_await send(due);
      if (failed) co_return DeviceConnEnd{failed};
      arm_wake();

      auto [ec, next] = co_await inbox_->async_receive(kasync::as_result);
      if (ec) throw boost::system::system_error(ec);  // aborted by the supervisor
      if (auto* r = std::get_if<item::Read>(&next)) {
        if (r->ec) {
          orphan_pages();
          if (r->ec == asio::error::eof) co_return DeviceConnEnd{"device connection closed"};
          co_return DeviceConnEnd{"read: " + r->ec.message()};
        }
        decoder_.extend(r->bytes);
      } else if (auto* c = std::get_if<DeviceCmd>(&next)) {
        Outbox out = on_command(std::move(*c));
        failed = co_await send(out);
        if (failed) co_return DeviceConnEnd{failed};
      } else if (std::holds_alternative<item::CommandsClosed>(next)) {
        logger()->debug("wir device command channel closed udid={}", a_.udid);
      }
    }
  }

 private:
  bool current() const {
    return a_.state->inspection_enabled.load() && a_.state->inspection_generation.load() == a_.inspection_gen;
  }

  // Writes every frame in order; the failure text of the first write that fails.
  kasync::awaitable<std::optional<std::string>> send(const Outbox& out) {
    for (const auto& frame : out) {
      kasync::error_code ec = co_await a_.stream->write(asio::buffer(frame));
      if (ec) co_return ec.message();
    }
    co_return std::nullopt;
  }

  void orphan_pages() { a_.state->wir_shared.lock()->remove_device(a_.udid, a_.conn_gen, Clock::now()); }

  void emit_pages_changed(const json& snapshot) { a_.state->emit(protocol::notify("wir.pagesChanged", snapshot)); }

  // The listing requests of every tick that has come due, and the evaluations that ran out.
  Outbox on_timers(Instant now) {
    Outbox out;
    if (now >= next_tick_) {
      for (const auto& [id, app] : known_apps_) out.push_back(wir::forward_get_listing(pages_.connection_id(), id));
      next_tick_ += kListingInterval;
    }
    if (auto d = pages_.earliest_eval_deadline(); d && *d <= now) pages_.expire_evals(now);
    return out;
  }

  void arm_wake() {
    Instant at = next_tick_;
    if (auto d = pages_.earliest_eval_deadline(); d && *d < at) at = *d;
    wake_.expires_at(at);
    wake_.async_wait([inbox = inbox_](kasync::error_code ec) {
      if (!ec) inbox->try_send(kasync::error_code{}, Item{item::Wake{}});
    });
  }

  Outbox on_command(DeviceCmd cmd) {
    Outbox out;
    if (auto* at = std::get_if<device_cmd::Attach>(&cmd)) {
      auto reg = a_.state->wir_shared.lock();
      if (auto f = pages_.prepare_attach(*reg, at->page_handle, true)) out.push_back(std::move(*f));
    } else {
      auto& ev = std::get<device_cmd::Evaluate>(cmd);
      if (auto f = pages_.accept_evaluation(ev.page_handle, ev.expression, std::move(ev.reply), Clock::now()))
        out.push_back(std::move(*f));
    }
    return out;
  }

  Outbox on_frame(wir::RawFrame frame) {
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

  void accept_app(const wir::WirApp& app, Outbox& out) {
    if (!app_accepted(app)) return;
    known_apps_.insert_or_assign(app.app_id, app);
    out.push_back(wir::forward_get_listing(pages_.connection_id(), app.app_id));
  }

  void on_app_gone(const std::string& app_id) {
    known_apps_.erase(app_id);
    std::vector<std::string> gone;
    std::optional<json> snap;
    {
      auto reg = a_.state->wir_shared.lock();
      gone = reg->app_disconnected(a_.udid, app_id, a_.conn_gen, Clock::now());
      if (!gone.empty()) snap = reg->snapshot(false);
    }
    pages_.forget_pages(gone);
    if (snap) emit_pages_changed(*snap);
  }

  Outbox on_listing(wir::ev::Listing l) {
    std::vector<std::pair<std::string, bool>> attach;  // handle, forced
    std::vector<std::string> forget;
    std::optional<json> snap;
    {
      auto reg = a_.state->wir_shared.lock();
      auto app = known_apps_.find(l.app_id);
      if (app == known_apps_.end()) return {};
      ListingDelta d = reg->apply_listing(a_.udid, a_.conn_gen, a_.inspection_gen, app->second, l.pages, Clock::now());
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
    Outbox out;
    for (const auto& [h, force] : attach) {
      auto reg = a_.state->wir_shared.lock();
      if (auto f = pages_.prepare_attach(*reg, h, force)) out.push_back(std::move(*f));
    }
    return out;
  }

  Outbox on_socket_data(wir::ev::SocketData d) {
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
      auto reg = a_.state->wir_shared.lock();
      PageEntry* p = reg->page_mut(handle);
      if (reg->device_conn_gen(a_.udid) == a_.conn_gen && p) {
        p->nav_gen += 1;
        p->nav_pending = true;
        p->pre_nav_url = p->url;
      }
    }
    if (std::holds_alternative<wir::target_ev::Destroyed>(t) && !at->mux.current_target()) {
      pages_.forget_pages({handle});
      auto reg = a_.state->wir_shared.lock();
      PageEntry* p = reg->page_mut(handle);
      if (reg->device_conn_gen(a_.udid) == a_.conn_gen && p) p->attached = false;
    }
    Outbox queued = pages_.flush_queued_evals(handle);
    for (auto& f : queued) out.push_back(std::move(f));
    return out;
  }

  void on_page_event(const std::string& handle, const wir::target_ev::Event& e) {
    auto pe = wir::parse_page_event(e.method, e.params);
    if (!pe) return;
    const std::uint64_t received = now_ms();
    std::optional<json> snap;
    {
      auto reg = a_.state->wir_shared.lock();
      if (apply_page_event(*reg, a_.udid, a_.conn_gen, handle, *pe, received)) snap = reg->snapshot(false);
    }
    if (snap) emit_pages_changed(*snap);
  }

  DeviceConnArgs a_;
  kasync::Executor ex_;
  std::shared_ptr<Inbox> inbox_;
  asio::steady_timer wake_;
  PageTable pages_;
  wir::FrameDecoder decoder_;
  std::map<std::string, wir::WirApp> known_apps_;
  bool listing_seen_ = false;
  Instant next_tick_{};
};

}  // namespace

kasync::awaitable<DeviceConnEnd> run_device_conn(DeviceConnArgs args) {
  auto ex = co_await asio::this_coro::executor;
  DeviceConn conn(std::move(args), ex);
  DeviceConnEnd end = co_await conn.run();
  co_return end;
}

}  // namespace kelvo::wir_manager
