#include "wir_manager/supervisor.h"

#include <boost/asio/strand.hpp>

#include "log/log.h"
#include "wir_manager/wir_log.h"
#include "wir_manager/device_state.h"
#include "wir_manager/device_task.h"

namespace kelvo::wir_manager {
namespace {

namespace asio = async::asio;

struct Slot {
  std::string udid;
  std::uint32_t usbmux_id = 0;
  std::uint64_t gen = 0;
  std::shared_ptr<asio::cancellation_signal> abort;
  asio::strand<async::Executor> strand;  // the device task runs here alone

  // Cancellation is emitted on the task's own strand: slots are not safe across threads.
  void cancel() const {
    asio::post(strand, [abort = abort] { abort->emit(asio::cancellation_type::terminal); });
  }
};

// What one ended task reports to the supervisor's loop.
struct Stop {};
struct Reaped {
  std::uint64_t task_id = 0;
  enum class Kind { Clean, Failed, Faulted, Cancelled } kind = Kind::Clean;
  std::string text{};
  bool graced = false;  // a failure held back for the detach grace
};

// How long a failed task's end waits for the multiplexer's word that the device was
// unplugged: its stream often ends a moment before the Detached event, and then the end is
// the detach, not a failure to report or to reconnect after.
constexpr auto kDetachGrace = std::chrono::milliseconds(500);

using SupervisorItem = std::variant<SupervisorMsg, Reaped, Stop>;
using SupervisorInbox = async::Channel<SupervisorItem>;

async::awaitable<void> forward(SupervisorTx rx, std::shared_ptr<SupervisorInbox> inbox) {
  for (;;) {
    auto [ec, m] = co_await rx->async_receive(async::as_result);
    if (ec) {
      inbox->try_send(async::error_code{}, SupervisorItem{Stop{}});
      co_return;
    }
    auto [sent] = co_await inbox->async_send(async::error_code{}, SupervisorItem{std::move(m)}, async::as_result);
    if (sent) co_return;
  }
}

class Supervisor {
 public:
  Supervisor(BridgeHandles bridge, ReconnectTx reconnect_tx, async::Executor ex)
      : bridge_(std::move(bridge)), reconnect_tx_(std::move(reconnect_tx)), ex_(ex),
        inbox_(std::make_shared<SupervisorInbox>(ex, 1024)) {}

  async::awaitable<void> run(SupervisorTx rx) {
    // One inbox for messages, task ends and the stop, so no wait is ever raced and lost.
    asio::co_spawn(ex_, forward(rx, inbox_), asio::detached);
    auto stop = bridge_.shutdown.on_cancel([inbox = inbox_] { inbox->try_send(async::error_code{}, SupervisorItem{Stop{}}); });
    for (;;) {
      auto [ec, item] = co_await inbox_->async_receive(async::as_result);
      if (ec || std::holds_alternative<Stop>(item)) break;
      if (auto* r = std::get_if<Reaped>(&item)) {
        handle_reap(std::move(*r));
        continue;
      }
      auto& m = std::get<SupervisorMsg>(item);
      if (auto* up = std::get_if<supervisor_msg::DeviceUp>(&m)) on_device_up(std::move(*up));
      else on_disconnected(std::get<supervisor_msg::Disconnected>(m).usbmux_id);
    }
    rx->close();
    reconnect_tx_->close();
    for (auto& [id, slot] : slots_) slot.cancel();
  }

 private:
  void abort_udid(const std::string& udid) {
    for (auto& [id, slot] : slots_)
      if (slot.udid == udid) slot.cancel();
  }

  // Their ends are stale from now on; a newer task of the same udid is left alone.
  void abort_usbmux_id(std::uint32_t usbmux_id) {
    for (auto& [id, slot] : slots_) {
      if (slot.usbmux_id != usbmux_id) continue;
      slot.cancel();
      if (auto gen = generations_.find(slot.udid); gen != generations_.end() && gen->second == slot.gen)
        generations_.erase(gen);
    }
  }

  void on_device_up(supervisor_msg::DeviceUp up) {
    abort_udid(up.udid);
    wir_state::DeviceCmdTx cmd = wir_state::make_device_cmd_channel(ex_);
    std::uint64_t gen = 0;
    {
      auto reg = bridge_.wir->registry.lock();
      if (!bridge_.wir->inspection_enabled.load()) {
        logger()->debug("DeviceUp after inspection disabled; dropping stream (no upsert) udid={}", up.udid);
        up.stream->close();
        return;
      }
      wir_state::DeviceEntry& entry = reg->upsert_device(up.udid, up.usbmux_id, up.name);
      entry.state = wir_state::DeviceState::connected();
      entry.cmd_tx = cmd;
      gen = entry.conn_gen;
    }
    // An evaluation waits for the page four fifths of what its caller waits (8 s of 10), so the
    // page's own "did not respond" comes first.
    const std::chrono::milliseconds page_wait(bridge_.wir->eval_timeout_ms.load() * 4 / 5);
    const std::uint64_t inspection_gen = bridge_.wir->inspection_generation.load();
    DeviceTaskArgs args{bridge_, up.udid, up.name, up.stream, cmd, gen, inspection_gen, page_wait};
    spawn_device_task(up.udid, up.usbmux_id, gen, std::move(args));
    attempts_.erase(up.udid);
    emit_devices_changed(bridge_);
  }

  void spawn_device_task(const std::string& udid, std::uint32_t usbmux_id, std::uint64_t gen, DeviceTaskArgs args) {
    generations_[udid] = gen;
    const std::uint64_t id = next_task_++;
    auto abort = std::make_shared<asio::cancellation_signal>();
    auto strand = asio::make_strand(ex_);
    slots_.insert_or_assign(id, Slot{udid, usbmux_id, gen, abort, strand});
    asio::co_spawn(strand, run_device_task(std::move(args)),
                   asio::bind_cancellation_slot(abort->slot(), [id, inbox = inbox_, abort](std::exception_ptr fault,
                                                                                    DeviceTaskEnd end) {
                     // `abort` is held until here: the task's slot stays bound to it while it runs.
                     Reaped r;
                     r.task_id = id;
                     if (fault) {
                       try {
                         std::rethrow_exception(fault);
                       } catch (const boost::system::system_error& e) {
                         r.kind = e.code() == asio::error::operation_aborted ? Reaped::Kind::Cancelled
                                                                             : Reaped::Kind::Faulted;
                       } catch (...) {
                         r.kind = Reaped::Kind::Faulted;
                       }
                     } else if (end.failure) {
                       r.kind = Reaped::Kind::Failed;
                       r.text = std::move(*end.failure);
                     }
                     inbox->try_send(async::error_code{}, SupervisorItem{std::move(r)});
                   }));
  }

  void hold_for_grace(Reaped r) {
    r.graced = true;
    auto timer = std::make_shared<asio::steady_timer>(ex_, kDetachGrace);
    timer->async_wait([timer, inbox = inbox_, r = std::move(r)](async::error_code) mutable {
      inbox->try_send(async::error_code{}, SupervisorItem{std::move(r)});
    });
  }

  void on_disconnected(std::uint32_t usbmux_id) {
    std::string udid;
    {
      auto reg = bridge_.wir->registry.lock();
      for (const auto& d : reg->devices)
        if (d.usbmux_id == usbmux_id) {
          udid = d.udid;
          break;
        }
    }
    if (udid.empty()) {
      // No entry has the id when inspection was switched off (the registry was cleared) or the
      // device's next plug has already taken its entry over: the detach still ends its tasks.
      abort_usbmux_id(usbmux_id);
      return;
    }
    abort_udid(udid);
    bridge_.wir->registry.lock()->drop_device(udid);
    generations_.erase(udid);
    attempts_.erase(udid);
    emit_devices_changed(bridge_);
  }

  void handle_reap(Reaped r) {
    auto it = slots_.find(r.task_id);
    if (it == slots_.end()) return;
    Slot slot = std::move(it->second);
    slots_.erase(it);
    auto gen = generations_.find(slot.udid);
    if (gen == generations_.end() || gen->second != slot.gen) {
      logger()->debug("stale device task exit ignored udid={} gen={}", slot.udid, slot.gen);
      return;
    }
    if (r.kind == Reaped::Kind::Failed && !r.graced) {
      // A detach within the grace forgets the generation, and this end is then stale.
      slots_.insert_or_assign(r.task_id, std::move(slot));
      hold_for_grace(std::move(r));
      return;
    }
    switch (r.kind) {
      case Reaped::Kind::Clean:
        logger()->debug("wir device task clean exit (policy off / gen bumped) udid={}", slot.udid);
        break;
      case Reaped::Kind::Failed:
        logger()->warn("wir device conn failed: {} udid={} gen={}", r.text, slot.udid, slot.gen);
        break;
      case Reaped::Kind::Faulted:
        logger()->error("wir device task panicked (isolated) udid={} gen={}", slot.udid, slot.gen);
        break;
      case Reaped::Kind::Cancelled:
        logger()->debug("wir device task cancelled udid={}", slot.udid);
        break;
    }
    bridge_.wir->registry.lock()->remove_device(slot.udid, slot.gen, std::chrono::steady_clock::now());
    emit_devices_changed(bridge_);
    generations_.erase(slot.udid);
    if (r.kind == Reaped::Kind::Failed || r.kind == Reaped::Kind::Faulted) {
      std::uint32_t& n = attempts_[slot.udid];
      const auto delay = backoff_delay(n);
      if (n != UINT32_MAX) ++n;
      reconnect_tx_->try_send(async::error_code{}, ReconnectReq{slot.udid, delay, slot.usbmux_id});
    }
  }

  BridgeHandles bridge_;
  ReconnectTx reconnect_tx_;
  async::Executor ex_;
  std::shared_ptr<SupervisorInbox> inbox_;
  std::map<std::uint64_t, Slot> slots_;
  std::map<std::string, std::uint64_t> generations_;
  std::map<std::string, std::uint32_t> attempts_;
  std::uint64_t next_task_ = 1;
};

}  // namespace

std::chrono::seconds backoff_delay(std::uint32_t n) {
  if (n < 5) return std::chrono::seconds(1u << n);  // 16 < 30 <= 32
  return std::chrono::seconds(30);
}

async::awaitable<void> run_supervisor(BridgeHandles bridge, SupervisorTx rx, ReconnectTx reconnect_tx) {
  auto ex = co_await asio::this_coro::executor;
  Supervisor sup(std::move(bridge), std::move(reconnect_tx), ex);
  co_await sup.run(std::move(rx));
}

}  // namespace kelvo::wir_manager
