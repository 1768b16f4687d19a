#include "device/usbmux.h"

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "device/reply.h"

namespace kelvo::device {
namespace {

using asio::local::stream_protocol;
using tcp = asio::ip::tcp;

plist::Dict base_request(const char* type) {
  plist::Dict d;
  d.set("MessageType", type);
  d.set("ClientVersionString", "kelvo-device");
  d.set("ProgName", "kelvo");
  d.set("kLibUSBMuxVersion", plist::Value::uint(3));
  return d;
}

awaitable<Result<StreamPtr>> open_socket(UsbmuxAddress address, std::optional<asio::any_io_executor> home) {
  asio::any_io_executor ex = home ? *home : co_await asio::this_coro::executor;
  if (auto* u = std::get_if<UnixAddress>(&address)) {
    stream_protocol::socket s(ex);
    auto [ec] = co_await s.async_connect(stream_protocol::endpoint(u->path), async::as_result);
    if (ec) co_return stream_error(ec, "connect " + u->path);
    co_return StreamPtr(std::make_shared<transport::UnixStream>(std::move(s)));
  }
  const auto& t = std::get<TcpAddress>(address);
  async::error_code bad;
  auto ip = asio::ip::make_address(t.host, bad);
  if (bad) co_return DeviceError(DeviceError::Kind::Address, "usbmuxd addr: invalid IP address \"" + t.host + "\"");
  tcp::socket s(ex);
  auto [ec] = co_await s.async_connect(tcp::endpoint(ip, t.port), async::as_result);
  if (ec) co_return stream_error(ec, "connect " + to_string(address));
  s.set_option(tcp::no_delay(true), ec);
  co_return StreamPtr(std::make_shared<transport::TcpStream>(std::move(s)));
}

// The result code of a "Result" reply, or an error when there is none.
Result<std::uint64_t> result_number(const plist::Dict& reply, std::string_view what) {
  auto n = reply_uint(reply, "Number");
  if (!n) return protocol_error(std::string(what) + ": reply without an integer Number");
  return *n;
}

}  // namespace

awaitable<Result<StreamPtr>> open_usbmux_socket(const UsbmuxAddress& address, Limits limits,
                                                std::optional<asio::any_io_executor> home) {
  auto r = co_await within(limits.connect, "usbmuxd connect", open_socket(address, std::move(home)));
  co_return r;
}

UsbmuxClient::UsbmuxClient(StreamPtr stream, Limits limits)
    : stream_(std::move(stream)), limits_(limits), turn_(stream_->get_executor(), 1) {}

awaitable<Result<std::unique_ptr<UsbmuxClient>>> UsbmuxClient::connect(const UsbmuxAddress& address, Limits limits,
                                                                       std::optional<asio::any_io_executor> home) {
  auto s = co_await open_usbmux_socket(address, limits, std::move(home));
  if (!s) co_return s.error();
  co_return std::make_unique<UsbmuxClient>(std::move(s.value()), limits);
}

void UsbmuxClient::close() { stream_->close(); }

awaitable<Result<plist::Dict>> UsbmuxClient::exchange(plist::Dict body, std::uint32_t tag) {
  auto w = co_await write_all(*stream_, encode_usbmux(tag, body));
  if (!w) co_return w.error();
  for (;;) {
    auto m = co_await read_usbmux(*stream_);
    if (!m) co_return m.error();
    if (m.value().tag == tag) co_return std::move(m.value().body);
    // A message that answers nothing asked: skipped.
  }
}

awaitable<Result<plist::Dict>> UsbmuxClient::request(plist::Dict body) {
  std::string what = "usbmuxd " + std::string(reply_text(body, "MessageType").value_or("request"));
  auto [ec] = co_await turn_.async_send(async::error_code{}, async::as_result);
  if (ec) co_return stream_error(ec, what);
  struct Release {
    asio::experimental::channel<void(async::error_code)>& turn;
    ~Release() { turn.try_receive([](async::error_code) {}); }
  } release{turn_};
  if (broken_) co_return io_error(what + ": connection unusable after an earlier failure");
  std::uint32_t tag = next_tag_++;
  auto r = co_await within(limits_.request, what, exchange(std::move(body), tag));
  if (!r) broken_ = true;  // the stream may be out of step with the peer
  co_return r;
}

Result<DeviceRecord> device_record_from(const plist::Dict& entry) {
  const plist::Dict* props = reply_dict(entry, "Properties");
  if (!props) return protocol_error("usbmuxd device without Properties");
  DeviceRecord d;
  auto id = reply_uint(*props, "DeviceID");
  if (!id) id = reply_uint(entry, "DeviceID");
  auto serial = reply_text(*props, "SerialNumber");
  if (!id || *id > UINT32_MAX || !serial) return protocol_error("usbmuxd device without DeviceID or SerialNumber");
  d.device_id = static_cast<std::uint32_t>(*id);
  d.udid = *serial;
  d.connection_text = reply_text(*props, "ConnectionType").value_or("");
  if (d.connection_text == "USB") {
    d.connection = DeviceRecord::Connection::Usb;
  } else if (d.connection_text == "Network") {
    d.connection = DeviceRecord::Connection::Network;
    if (const plist::Value* a = props->find("NetworkAddress"); a && a->as_data()) d.network_address = *a->as_data();
  }
  d.properties = *props;
  return d;
}

awaitable<Result<std::vector<DeviceRecord>>> UsbmuxClient::list_devices() {
  auto reply = co_await request(base_request("ListDevices"));
  if (!reply) co_return reply.error();
  const plist::Value* list = reply.value().find("DeviceList");
  if (!list || !list->as_array()) co_return protocol_error("usbmuxd ListDevices reply without DeviceList");
  std::vector<DeviceRecord> out;
  for (const auto& entry : *list->as_array()) {
    const plist::Dict* d = entry.as_dict();
    if (!d) co_return protocol_error("usbmuxd ListDevices entry is not a dictionary");
    auto rec = device_record_from(*d);
    if (!rec) co_return rec.error();
    out.push_back(std::move(rec.value()));
  }
  co_return out;
}

awaitable<Result<std::string>> UsbmuxClient::read_buid() {
  auto reply = co_await request(base_request("ReadBUID"));
  if (!reply) co_return reply.error();
  auto buid = reply_text(reply.value(), "BUID");
  if (!buid) co_return protocol_error("missing BUID string in ReadBUID response");
  co_return std::string(*buid);
}

awaitable<Result<PairRecord>> UsbmuxClient::read_pair_record(std::string udid) {
  plist::Dict req = base_request("ReadPairRecord");
  req.set("PairRecordID", udid);
  auto reply = co_await request(std::move(req));
  if (!reply) co_return reply.error();
  const plist::Value* data = reply.value().find("PairRecordData");
  if (!data || !data->as_data()) {
    if (auto n = reply_uint(reply.value(), "Number"); n && *n != 0)
      co_return DeviceError(DeviceError::Kind::Refused, "usbmuxd has no pair record for " + udid +
                                                            " (result " + std::to_string(*n) + ")");
    co_return protocol_error("missing PairRecordData in pair record response");
  }
  co_return parse_pair_record(*data->as_data());
}

awaitable<Result<void>> UsbmuxClient::save_pair_record(std::string udid, Bytes record) {
  plist::Dict req = base_request("SavePairRecord");
  req.set("PairRecordID", std::move(udid));
  req.set("PairRecordData", std::move(record));
  auto reply = co_await request(std::move(req));
  if (!reply) co_return reply.error();
  auto n = reply_uint(reply.value(), "Number");
  if (!n || *n != 0) co_return DeviceError(DeviceError::Kind::Refused, "SavePairRecord did not return success");
  co_return Result<void>();
}

awaitable<Result<void>> UsbmuxClient::delete_pair_record(std::string udid) {
  plist::Dict req = base_request("DeletePairRecord");
  req.set("PairRecordID", std::move(udid));
  auto reply = co_await request(std::move(req));
  if (!reply) co_return reply.error();
  auto n = result_number(reply.value(), "DeletePairRecord");
  if (!n) co_return n.error();
  if (n.value() != 0) co_return DeviceError(DeviceError::Kind::Refused, "DeletePairRecord did not return success");
  co_return Result<void>();
}

awaitable<Result<UsbmuxEvents>> UsbmuxClient::listen(std::unique_ptr<UsbmuxClient> self) {
  auto reply = co_await self->request(base_request("Listen"));
  if (!reply) co_return reply.error();
  auto n = reply_uint(reply.value(), "Number");
  if (!n || *n != 0) co_return DeviceError(DeviceError::Kind::Refused, "usbmuxd Listen request did not return success");
  co_return UsbmuxEvents(std::move(self->stream_));
}

awaitable<Result<StreamPtr>> UsbmuxClient::connect_device(std::unique_ptr<UsbmuxClient> self, std::uint32_t device_id,
                                                          std::uint16_t port) {
  plist::Dict req = base_request("Connect");
  req.set("DeviceID", plist::Value::uint(device_id));
  // The port travels in network byte order inside the integer.
  req.set("PortNumber", plist::Value::uint(static_cast<std::uint16_t>((port >> 8) | (port << 8))));
  auto reply = co_await self->request(std::move(req));
  if (!reply) co_return reply.error();
  auto n = result_number(reply.value(), "usbmuxd Connect");
  if (!n) co_return n.error();
  if (n.value() != 0)
    co_return DeviceError(DeviceError::Kind::Refused, "usbmuxd Connect to port " + std::to_string(port) +
                                                          " refused (result " + std::to_string(n.value()) + ")");
  co_return std::move(self->stream_);
}

awaitable<Result<std::optional<UsbmuxEvent>>> UsbmuxEvents::next() {
  for (;;) {
    auto m = co_await read_usbmux(*stream_);
    if (!m) {
      if (m.error().kind() == DeviceError::Kind::Closed) co_return std::optional<UsbmuxEvent>();
      co_return m.error();
    }
    const plist::Dict& body = m.value().body;
    auto type = reply_text(body, "MessageType").value_or("");
    UsbmuxEvent e;
    if (type == "Attached") {
      auto rec = device_record_from(body);
      if (!rec) co_return rec.error();
      e.kind = UsbmuxEvent::Kind::Attached;
      e.device_id = rec.value().device_id;
      e.device = std::move(rec.value());
      co_return std::optional(std::move(e));
    }
    if (type == "Detached" || type == "Paired") {
      auto id = reply_uint(body, "DeviceID");
      if (!id || *id > UINT32_MAX) co_return protocol_error("usbmuxd " + std::string(type) + " event without DeviceID");
      e.kind = type == "Detached" ? UsbmuxEvent::Kind::Detached : UsbmuxEvent::Kind::Paired;
      e.device_id = static_cast<std::uint32_t>(*id);
      co_return std::optional(std::move(e));
    }
    // Other messages (results, unknown events) carry nothing for a listener.
  }
}

void UsbmuxEvents::close() { stream_->close(); }

}  // namespace kelvo::device
