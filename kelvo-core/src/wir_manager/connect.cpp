#include "wir_manager/connect.h"

#include "device/pair_record.h"
#include "device/provider.h"
#include "log/log.h"
#include "wir_manager/wir_log.h"
#include "wir_manager/device_state.h"

namespace kelvo::wir_manager {
namespace {

const std::string kService = "com.apple.webinspector";

// The states one attempt records, each with its notification; none once the attempt is no
// longer current, so an unplugged device is not brought back by its own late attempt.
struct Attempt {
  const BridgeHandles& bridge;
  const device::DeviceRecord& dev;
  const ConnectOptions& options;

  void record(wir_state::DeviceState next) const {
    if (!options.current()) return;
    set_device_state(*bridge.wir, dev.udid, dev.device_id, std::move(next));
    emit_devices_changed(bridge);
  }
  // A pairing that failed, with its kind recorded.
  bool failed(const char* kind) const {
    record(wir_state::DeviceState::error(kind));
    return false;
  }
};

// Success, or a failure whose kind is recorded in the device's state.
async::awaitable<bool> pair(const Attempt& at, const device::UsbmuxAddress& address, device::UsbmuxClient& mux) {
  const device::DeviceRecord& dev = at.dev;
  const device::PairOptions& options = at.options.pairing;
  device::DeviceProvider provider{address, dev.device_id, dev.udid, "kelvo-wir-pair", {}};
  auto lockdown = co_await device::lockdown_connect(provider);
  if (!lockdown) co_return at.failed("connect_failed");
  auto buid = co_await mux.read_buid();
  if (!buid) co_return at.failed("connect_failed");
  auto first = co_await device::pair_device(**lockdown, *buid, options);
  std::optional<device::Result<device::PairRecord>> second;
  if (!first && first.error().invalid_host_id()) {
    auto deleted = co_await mux.delete_pair_record(dev.udid);
    (void)deleted;
    auto again = co_await device::pair_device(**lockdown, *buid, options);
    second.emplace(std::move(again));
  }
  device::Result<device::PairRecord>& record = second ? *second : first;
  if (!record) {
    const device::DeviceError& e = record.error();
    co_return at.failed(e.timed_out()           ? "pair_timeout"
                        : e.password_protected() ? "password_protected"
                        : e.user_denied()        ? "user_denied"
                                                 : "connect_failed");
  }
  auto saved = co_await mux.save_pair_record(dev.udid, device::serialize(*record));
  if (!saved) co_return at.failed("connect_failed");
  co_return true;
}

}  // namespace

async::awaitable<ConnectOutcome> connect_device(device::DeviceRecord dev, BridgeHandles bridge,
                                                 SupervisorTx sup, device::UsbmuxAddress address,
                                                 ConnectOptions options) {
  const std::string udid = dev.udid;
  const Attempt at{bridge, dev, options};
  auto mux = co_await device::UsbmuxClient::connect(address);
  if (!mux) co_return ConnectFailed{"usbmuxd: " + mux.error().text()};
  auto existing = co_await (*mux)->read_pair_record(udid);
  if (!existing) {
    at.record(wir_state::DeviceState::pairing());
    // Whatever kept the record from us may have retired this connection (a reply that came
    // late or garbled): pairing gets a fresh one.
    auto fresh = co_await device::UsbmuxClient::connect(address);
    if (!fresh) co_return ConnectFailed{"usbmuxd: " + fresh.error().text()};
    const bool paired = co_await pair(at, address, **fresh);
    if (!paired) co_return PairingFailed{};
  }

  device::DeviceProvider provider{address, dev.device_id, udid, "kelvo-wir", {}, options.stream_home};
  std::optional<std::string> name;
  auto fetched = co_await device::fetch_device_name(provider);
  if (fetched) {
    name = std::move(*fetched);
  } else if (fetched.error().invalid_host_id()) {
    logger()->debug("fetch_device_name InvalidHostID(record 失效);交 connect 权威处理,name=None udid={}", udid);
  } else {
    logger()->debug("fetch_device_name 失败(忽略,name=None): {} udid={}", fetched.error().text(), udid);
  }

  auto first = co_await device::connect_service(provider, kService);
  std::optional<device::Result<device::StreamPtr>> retried;
  if (!first && first.error().invalid_host_id()) {
    logger()->warn("webinspector InvalidHostID:删失效 pair record 并重配一次 udid={}", udid);
    auto again = co_await device::UsbmuxClient::connect(address);
    if (!again) co_return ConnectFailed{"usbmuxd(re-pair): " + again.error().text()};
    auto deleted = co_await (*again)->delete_pair_record(udid);
    (void)deleted;
    at.record(wir_state::DeviceState::pairing());
    const bool paired = co_await pair(at, address, **again);
    if (!paired) co_return PairingFailed{};
    auto second = co_await device::connect_service(provider, kService);
    if (!second) co_return ConnectFailed{"webinspector(retry): " + second.error().text()};
    retried.emplace(std::move(second));
  } else if (!first) {
    co_return ConnectFailed{"webinspector: " + first.error().text()};
  }
  device::Result<device::StreamPtr>& service = retried ? *retried : first;
  if (!options.current()) {
    (*service)->close();
    co_return ConnectFailed{"device detached"};
  }

  SupervisorMsg up{supervisor_msg::DeviceUp{udid, std::move(name), std::move(*service), dev.device_id}};
  auto [ec] = co_await sup->async_send(async::error_code{}, std::move(up), async::as_result);
  if (ec) co_return ConnectFailed{"supervisor gone"};
  co_return Connected{};
}

async::awaitable<ConnectOutcome> connect_device(device::DeviceRecord dev, BridgeHandles bridge,
                                                 SupervisorTx sup, device::UsbmuxAddress address) {
  return connect_device(std::move(dev), std::move(bridge), std::move(sup), std::move(address), ConnectOptions{});
}

}  // namespace kelvo::wir_manager
