#pragma once
// A client of the USB multiplexer: device lists, the Listen event stream, pair records and
// Connect, which turns the connection into a byte stream to a port of the device.
//
// Requests on one connection are tagged and take turns. A request that failed on the wire
// (timed out, cancelled, an unreadable reply) may have left half a reply on the connection,
// so the connection then refuses further requests; refusals the multiplexer sends in a
// well-formed reply leave it usable.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/channel.hpp>

#include "device/address.h"
#include "device/pair_record.h"
#include "device/wire.h"

namespace kelvo::device {

struct DeviceRecord {
  enum class Connection { Usb, Network, Unknown };
  std::uint32_t device_id = 0;
  std::string udid;
  Connection connection = Connection::Unknown;
  std::string connection_text;  // "USB", "Network", or what the multiplexer said
  Bytes network_address;        // the raw sockaddr of a network device
  plist::Dict properties;
};

struct UsbmuxEvent {
  enum class Kind { Attached, Detached, Paired };
  Kind kind = Kind::Attached;
  std::uint32_t device_id = 0;
  DeviceRecord device;  // Attached only
};

// A stream socket to the multiplexer at `address`.
// A stream socket to the multiplexer at `address`, living on `home` (empty: the caller's executor).
awaitable<Result<StreamPtr>> open_usbmux_socket(const UsbmuxAddress& address, Limits limits = {},
                                                std::optional<asio::any_io_executor> home = std::nullopt);

class UsbmuxEvents;

class UsbmuxClient {
 public:
  explicit UsbmuxClient(StreamPtr stream, Limits limits = {});

  static awaitable<Result<std::unique_ptr<UsbmuxClient>>> connect(
      const UsbmuxAddress& address, Limits limits = {}, std::optional<asio::any_io_executor> home = std::nullopt);

  awaitable<Result<std::vector<DeviceRecord>>> list_devices();
  awaitable<Result<std::string>> read_buid();
  awaitable<Result<PairRecord>> read_pair_record(std::string udid);
  awaitable<Result<void>> save_pair_record(std::string udid, Bytes record);
  awaitable<Result<void>> delete_pair_record(std::string udid);

  // The connection becomes the event stream.
  static awaitable<Result<UsbmuxEvents>> listen(std::unique_ptr<UsbmuxClient> self);
  // The connection becomes a byte stream to `port` of the device.
  static awaitable<Result<StreamPtr>> connect_device(std::unique_ptr<UsbmuxClient> self, std::uint32_t device_id,
                                                     std::uint16_t port);

  void close();

 private:
  friend class UsbmuxEvents;
  awaitable<Result<plist::Dict>> request(plist::Dict body);
  awaitable<Result<plist::Dict>> exchange(plist::Dict body, std::uint32_t tag);

  StreamPtr stream_;
  Limits limits_;
  std::uint32_t next_tag_ = 1;
  bool broken_ = false;
  asio::experimental::channel<void(async::error_code)> turn_;  // one request at a time
};

class UsbmuxEvents {
 public:
  // The next event; nothing at the end of the stream. Waits without a time limit (events come
  // when devices come and go) but can be cancelled.
  awaitable<Result<std::optional<UsbmuxEvent>>> next();
  void close();

 private:
  friend class UsbmuxClient;
  explicit UsbmuxEvents(StreamPtr stream) : stream_(std::move(stream)) {}
  StreamPtr stream_;
};

// A device record from the multiplexer's own dictionary; an error when the keys that matter
// are missing or mistyped.
Result<DeviceRecord> device_record_from(const plist::Dict& entry);

}  // namespace kelvo::device
