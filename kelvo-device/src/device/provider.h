#pragma once
// Reaching one device's services through the multiplexer at one address: lockdown, the pair
// record, and a service connection with TLS when the device asks for it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "device/address.h"
#include "device/lockdown.h"
#include "device/usbmux.h"

namespace kelvo::device {

struct DeviceProvider {
  UsbmuxAddress address;
  std::uint32_t device_id = 0;
  std::string udid;
  std::string label;
  Limits limits;
  // Where the connection that a service stream runs on lives; empty: the caller's executor.
  std::optional<asio::any_io_executor> stream_home{};
};

// A new multiplexer connection, Connect to the lockdown port, QueryType.
awaitable<Result<std::unique_ptr<LockdownClient>>> lockdown_connect(const DeviceProvider& provider);
// The device's pair record, read from the multiplexer at the provider's address.
awaitable<Result<PairRecord>> provider_pair_record(const DeviceProvider& provider);
// Lockdown with a session on the provider's pair record, StartService, a second connection
// to the service's port, TLS on it when asked. A refused host id keeps its code
// ("InvalidHostID").
awaitable<Result<StreamPtr>> connect_service(const DeviceProvider& provider, std::string service);

// The device's name: lockdown, a session on the provider's pair record, GetValue
// "DeviceName". Any other value than a text is the error "DeviceName not a string".
awaitable<Result<std::string>> fetch_device_name(const DeviceProvider& provider);

struct PairOptions {
  std::string host_name = "Kelvo";
  Duration retry_every = std::chrono::seconds(1);  // while the trust dialog is pending
  Duration limit = std::chrono::seconds(180);      // the whole pairing
  // Where the record's keys are made (seconds of CPU on a slow machine); empty: the caller's
  // thread, which is then busy for that long.
  std::optional<asio::any_io_executor> work{};
};

// Generates a pair record over the device's public key and asks the device to accept it,
// again every `retry_every` while its dialog is pending. The accepted record carries the
// escrow bag. Failures keep lockdown's code (UserDeniedPairing, PasswordProtected,
// InvalidHostID, ...); a pairing not answered within the limit is a Timeout error.
awaitable<Result<PairRecord>> pair_device(LockdownClient& lockdown, std::string system_buid, PairOptions options);

}  // namespace kelvo::device
