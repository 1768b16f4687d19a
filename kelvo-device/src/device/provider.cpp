#include "device/provider.h"

#include <boost/asio/strand.hpp>

#include "async/run_on.h"

namespace kelvo::device {
namespace {

using Clock = std::chrono::steady_clock;

awaitable<Result<void>> sleep_for(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(async::as_result);
  if (ec) co_return stream_error(ec, "pairing");
  co_return Result<void>();
}

}  // namespace

awaitable<Result<std::unique_ptr<LockdownClient>>> lockdown_connect(const DeviceProvider& p) {
  auto mux = co_await UsbmuxClient::connect(p.address, p.limits);
  if (!mux) co_return mux.error();
  auto stream = co_await UsbmuxClient::connect_device(std::move(mux.value()), p.device_id, kLockdownPort);
  if (!stream) co_return stream.error();
  auto client = std::make_unique<LockdownClient>(std::move(stream.value()), p.label, p.limits);
  auto type = co_await client->query_type();
  if (!type) co_return type.error();
  if (type.value() != "com.apple.mobile.lockdown")
    co_return protocol_error("lockdown QueryType: unexpected type \"" + type.value() + "\"");
  co_return std::move(client);
}

awaitable<Result<PairRecord>> provider_pair_record(const DeviceProvider& p) {
  auto mux = co_await UsbmuxClient::connect(p.address, p.limits);
  if (!mux) co_return mux.error();
  auto record = co_await mux.value()->read_pair_record(p.udid);
  co_return record;
}

namespace {
// Lockdown in a TLS session under the device's pair record: what every service request needs.
struct Session {
  std::unique_ptr<LockdownClient> lockdown;
  PairRecord record;
};

awaitable<Result<Session>> lockdown_session(const DeviceProvider& p) {
  auto lockdown = co_await lockdown_connect(p);
  if (!lockdown) co_return lockdown.error();
  auto record = co_await provider_pair_record(p);
  if (!record) co_return record.error();
  auto session = co_await lockdown.value()->start_session(record.value());
  if (!session) co_return session.error();
  co_return Session{std::move(lockdown.value()), std::move(record.value())};
}
}  // namespace

awaitable<Result<StreamPtr>> connect_service(const DeviceProvider& p, std::string service) {
  auto session = co_await lockdown_session(p);
  if (!session) co_return session.error();
  auto info = co_await session.value().lockdown->start_service(service);
  if (!info) co_return info.error();
  auto mux = co_await UsbmuxClient::connect(p.address, p.limits, p.stream_home);
  if (!mux) co_return mux.error();
  auto stream = co_await UsbmuxClient::connect_device(std::move(mux.value()), p.device_id, info.value().port);
  if (!stream) co_return stream.error();
  if (!info.value().tls) co_return std::move(stream.value());
  auto tls = co_await upgrade_to_tls(std::move(stream.value()), session.value().record, p.limits);
  co_return tls;
}

awaitable<Result<std::string>> fetch_device_name(const DeviceProvider& p) {
  auto session = co_await lockdown_session(p);
  if (!session) co_return session.error();
  std::string key = "DeviceName";
  auto value = co_await session.value().lockdown->get_value(key);
  if (!value) co_return value.error();
  if (!value.value().as_string()) co_return protocol_error("DeviceName not a string");
  co_return *value.value().as_string();
}

awaitable<Result<PairRecord>> pair_device(LockdownClient& lockdown, std::string system_buid, PairOptions options) {
  const auto deadline = Clock::now() + options.limit;
  auto key = co_await lockdown.get_value("DevicePublicKey");
  if (!key) co_return key.error();
  const Bytes* pem = key.value().as_data();
  if (!pem) co_return protocol_error("lockdown GetValue DevicePublicKey: not data");
  auto generate = [pem = std::string(pem->begin(), pem->end()), buid = std::move(system_buid)] {
    return std::optional<Result<PairRecord>>(generate_pair_record(pem, buid));
  };
  std::optional<Result<PairRecord>> made;
  if (options.work) {
    auto job = [&generate]() -> awaitable<std::optional<Result<PairRecord>>> { co_return generate(); };
    // A strand: the work may be handed a cancellation, which must not run beside it.
    auto strand = asio::make_strand(*options.work);
    auto making = async::run_on(strand, job());
    made = co_await std::move(making);
  } else {
    made = generate();
  }
  Result<PairRecord>& record = *made;
  if (!record) co_return record.error();
  const DeviceError timeout(DeviceError::Kind::Timeout, "pairing timed out: the device did not answer");
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) co_return timeout;
    auto bag = co_await lockdown.pair(record.value(), options.host_name, left);
    if (bag) {
      record.value().escrow_bag = std::move(bag.value());
      co_return std::move(record.value());
    }
    if (bag.error().timed_out()) co_return timeout;
    if (!bag.error().pairing_pending()) co_return bag.error();
    // The user has not answered the trust dialog yet: ask again.
    auto pause = std::min<Duration>(options.retry_every, deadline - Clock::now());
    if (pause <= Duration::zero()) co_return timeout;
    auto slept = co_await sleep_for(pause);
    if (!slept) co_return slept.error();
  }
}

}  // namespace kelvo::device
