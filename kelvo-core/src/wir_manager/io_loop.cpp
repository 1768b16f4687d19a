#include "wir_manager/io_loop.h"

#include <boost/asio/experimental/channel.hpp>

#include "log/log.h"
#include "wir_manager/wir_log.h"
#include "wir_manager/connect.h"
#include "wir_manager/device_state.h"

namespace kelvo::wir_manager {
namespace {

namespace asio = async::asio;
using namespace std::chrono_literals;
using device::DeviceRecord;

constexpr auto kRetry = 5s;
constexpr auto kTick = 5s;

// Every source of the loop feeds one local queue, so the loop never cancels a read half-way
// through a multiplexer message.
namespace ev {
struct Listen {
  std::uint64_t epoch = 0;
  device::Result<std::optional<device::UsbmuxEvent>> item;
};
struct Reconnect {
  std::optional<ReconnectReq> req;  // empty: the channel closed
};
struct PolicyChanged {};
struct Tick {};
struct Stop {};
}  // namespace ev
using Event = std::variant<ev::Stop, ev::Listen, ev::Reconnect, ev::PolicyChanged, ev::Tick>;
using Queue = asio::experimental::channel<void(async::error_code, Event)>;

async::awaitable<void> pump_listen(std::shared_ptr<Queue> q, device::UsbmuxEvents events, std::uint64_t epoch) {
  for (;;) {
    auto item = co_await events.next();
    const bool last = !item || !item->has_value();
    Event e{ev::Listen{epoch, std::move(item)}};
    auto [ec] = co_await q->async_send(async::error_code{}, std::move(e), async::as_result);
    if (ec || last) co_return;
  }
}

async::awaitable<void> pump_reconnects(std::shared_ptr<Queue> q, ReconnectTx rx) {
  for (;;) {
    auto [ec, req] = co_await rx->async_receive(async::as_result);
    Event e{ev::Reconnect{ec ? std::nullopt : std::optional<ReconnectReq>(std::move(req))}};
    auto [sent] = co_await q->async_send(async::error_code{}, std::move(e), async::as_result);
    if (ec || sent) co_return;
  }
}

async::awaitable<void> pump_policy(std::shared_ptr<Queue> q, BridgeHandles bridge) {
  for (;;) {
    co_await bridge.wir->inspection_changed.notified();
    auto [ec] = co_await q->async_send(async::error_code{}, Event{ev::PolicyChanged{}}, async::as_result);
    if (ec) co_return;
  }
}

async::awaitable<void> pump_ticks(std::shared_ptr<Queue> q) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kTick);
    auto [waited] = co_await timer.async_wait(async::as_result);
    if (waited) co_return;
    auto [ec] = co_await q->async_send(async::error_code{}, Event{ev::Tick{}}, async::as_result);
    if (ec) co_return;
  }
}

async::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(async::as_result);
  (void)ec;
}

async::awaitable<void> connect_task(DeviceRecord dev, IoContext io, std::uint64_t attempt) {
  ConnectOptions options;
  options.pairing.work = io.work;
  options.stream_home = io.stream_home;
  options.current = [book = io.book, udid = dev.udid, attempt] { return book->current(udid, attempt); };
  auto outcome = co_await connect_device(dev, io.bridge, io.sup, io.address, options);
  if (!io.book->current(dev.udid, attempt)) {
    // Unplugged meanwhile, or replaced: whatever this attempt did, the device is not its own.
    logger()->debug("connect attempt of a device no longer attached ended udid={}", dev.udid);
  } else if (std::holds_alternative<PairingFailed>(outcome)) {
    logger()->warn("wir pairing failed (terminal, no auto-retry) udid={}", dev.udid);
  } else if (auto* failed = std::get_if<ConnectFailed>(&outcome)) {
    logger()->warn("wir connect failed: {} udid={}", failed->text, dev.udid);
    set_device_state(*io.bridge.wir, dev.udid, dev.device_id, wir_state::DeviceState::error("connect_failed"));
    emit_devices_changed(io.bridge);
    schedule_reconnect(ReconnectReq{dev.udid, 1s, dev.device_id}, io);
  }
}

async::awaitable<void> recheck_task(ReconnectReq req, IoContext io) {
  co_await sleep_for(req.delay);
  if (!io.bridge.wir->inspection_enabled.load()) co_return;
  auto mux = co_await device::UsbmuxClient::connect(io.address);
  if (!mux) co_return;
  auto list = co_await (*mux)->list_devices();
  if (!list) co_return;
  for (auto& d : *list) {
    if (d.udid == req.udid && d.connection == DeviceRecord::Connection::Usb) {
      maybe_connect(std::move(d), io);
      break;
    }
  }
}

// What a detach of the multiplexer id does: the udid is released and the supervisor told.
async::awaitable<void> on_detached(const IoContext& io, std::uint32_t device_id) {
  auto it = io.book->udid_by_id.find(device_id);
  if (it != io.book->udid_by_id.end()) {
    io.book->in_flight.erase(it->second);
    io.book->udid_by_id.erase(it);
  }
  SupervisorMsg gone{supervisor_msg::Disconnected{device_id}};
  auto [sent] = co_await io.sup->async_send(async::error_code{}, std::move(gone), async::as_result);
  (void)sent;
}

// A fresh look at the multiplexer's list: connects what it shows, and drops as detached the
// devices it no longer shows (their detach may have been missed while the connection was
// down). False when the list could not be had while inspection is on, so it is due again.
async::awaitable<bool> rescan(const IoContext& io) {
  auto listed = co_await rescan_and_connect(io);
  if (!listed) co_return !io.bridge.wir->inspection_enabled.load();
  std::vector<std::uint32_t> gone;
  {
    auto reg = io.bridge.wir->registry.lock();
    gone = missing_devices(*reg, *listed);
  }
  for (std::uint32_t id : gone) {
    logger()->debug("device no longer listed by usbmuxd; dropped as detached usbmux_id={}", id);
    co_await on_detached(io, id);
  }
  co_return true;
}

}  // namespace

async::awaitable<std::optional<std::set<std::string>>> rescan_and_connect(const IoContext& io) {
  if (!io.bridge.wir->inspection_enabled.load()) co_return std::nullopt;
  auto mux = co_await device::UsbmuxClient::connect(io.address);
  if (!mux) co_return std::nullopt;
  auto list = co_await (*mux)->list_devices();
  if (!list) co_return std::nullopt;
  std::set<std::string> listed;
  for (auto& d : *list) {
    if (d.connection != DeviceRecord::Connection::Usb) continue;
    listed.insert(d.udid);
    maybe_connect(std::move(d), io);
  }
  co_return listed;
}

std::vector<std::uint32_t> missing_devices(const wir_state::Registry& reg, const std::set<std::string>& listed) {
  std::vector<std::uint32_t> out;
  for (const auto& d : reg.devices)
    if (!listed.count(d.udid)) out.push_back(d.usbmux_id);
  return out;
}

void maybe_connect(DeviceRecord dev, const IoContext& io) {
  if (!io.bridge.wir->inspection_enabled.load()) return;
  const std::uint64_t attempt = ++io.book->attempts;
  if (!io.book->in_flight.emplace(dev.udid, attempt).second) return;
  io.book->udid_by_id[dev.device_id] = dev.udid;
  // Tasks of this thread end with it; nothing waits for them.
  asio::co_spawn(io.ex, connect_task(std::move(dev), io, attempt), asio::detached);
}

void schedule_reconnect(ReconnectReq req, const IoContext& io) {
  // The new plug has its own connect attempt: releasing the udid would disown it.
  if (io.book->replugged(req.udid, req.usbmux_id)) {
    logger()->debug("reconnect for a device plugged in again since ignored udid={}", req.udid);
    return;
  }
  io.book->in_flight.erase(req.udid);
  std::erase_if(io.book->udid_by_id, [&](const auto& kv) { return kv.second == req.udid; });
  asio::co_spawn(io.ex, recheck_task(std::move(req), io), asio::detached);
}

async::awaitable<void> io_thread_main(IoContext io, ReconnectTx reconnect_rx) {
  auto q = std::make_shared<Queue>(io.ex, kChannelCapacity);
  auto stop = io.bridge.shutdown.on_cancel([q, ex = io.ex] {
    asio::post(ex, [q] { q->try_send(async::error_code{}, Event{ev::Stop{}}); });
  });
  asio::co_spawn(io.ex, pump_reconnects(q, reconnect_rx), asio::detached);
  asio::co_spawn(io.ex, pump_policy(q, io.bridge), asio::detached);
  asio::co_spawn(io.ex, pump_ticks(q), asio::detached);

  // The loop follows the generation, not the flag alone: off and on again between two looks
  // cleared the registry, so the book is cleared and every device looked for again.
  std::uint64_t last_gen = io.bridge.wir->inspection_generation.load();
  std::uint64_t epoch = 0;
  bool done = false;
  bool rescan_due = false;  // the last look at the device list failed
  while (!done) {
    auto mux = co_await device::UsbmuxClient::connect(io.address);
    if (!mux) {
      logger()->warn("usbmuxd unavailable: {}; retry in {}s", mux.error().text(), kRetry.count());
      co_await sleep_for(kRetry);
      if (io.bridge.shutdown.is_cancelled()) break;
      continue;
    }
    rescan_due = !co_await rescan(io);
    auto events = co_await device::UsbmuxClient::listen(std::move(*mux));
    if (!events) {
      logger()->warn("usbmuxd listen failed: {}; retry in {}s", events.error().text(), kRetry.count());
      co_await sleep_for(kRetry);
      if (io.bridge.shutdown.is_cancelled()) break;
      continue;
    }
    ++epoch;
    asio::co_spawn(io.ex, pump_listen(q, std::move(*events), epoch), asio::detached);

    bool reconnect = false;
    while (!done && !reconnect) {
      auto [ec, event] = co_await q->async_receive(async::as_result);
      if (ec) {
        done = true;
        break;
      }
      if (auto* l = std::get_if<ev::Listen>(&event)) {
        if (l->epoch != epoch) continue;  // a stream already given up
        if (!l->item) {
          logger()->warn("usbmuxd listen stream error: {}; reconnecting", l->item.error().text());
          reconnect = true;
        } else if (!l->item->has_value()) {
          logger()->warn("usbmuxd listen stream ended; reconnecting");
          reconnect = true;
        } else {
          device::UsbmuxEvent& e = **l->item;
          if (e.kind == device::UsbmuxEvent::Kind::Attached) {
            if (e.device.connection == DeviceRecord::Connection::Usb) maybe_connect(std::move(e.device), io);
          } else if (e.kind == device::UsbmuxEvent::Kind::Detached) {
            co_await on_detached(io, e.device_id);
          }
        }
      } else if (auto* r = std::get_if<ev::Reconnect>(&event)) {
        if (!r->req) done = true;
        else schedule_reconnect(std::move(*r->req), io);
      } else if (std::holds_alternative<ev::Stop>(event)) {
        done = true;
      } else {
        // A wake of the notifier or the tick: act when the generation moved, and look at the
        // device list again at a tick when the last look failed.
        const std::uint64_t gen = io.bridge.wir->inspection_generation.load();
        const bool moved = gen != last_gen;
        if (moved) {
          last_gen = gen;
          io.book->clear();
        }
        if (moved || (rescan_due && std::holds_alternative<ev::Tick>(event))) rescan_due = !co_await rescan(io);
      }
    }
    if (reconnect) {
      ++epoch;
      co_await sleep_for(kRetry);
      if (io.bridge.shutdown.is_cancelled()) break;
    }
  }
  reconnect_rx->close();
  q->close();
}

}  // namespace kelvo::wir_manager
