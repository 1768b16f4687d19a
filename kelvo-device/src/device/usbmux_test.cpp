#include "device/usbmux.h"

#include <gtest/gtest.h>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "fake/fake_fixture.h"

namespace kelvo::device {
namespace {

using fake::FakeDeviceTest;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

class UsbmuxTest : public FakeDeviceTest {
 protected:
  std::unique_ptr<UsbmuxClient> client(Limits limits = {}) {
    auto c = run(UsbmuxClient::connect(address(), limits));
    EXPECT_TRUE(c.has_value()) << (c.has_value() ? "" : c.error().text());
    return std::move(c.value());
  }
};

TEST_F(UsbmuxTest, ListsDevicesInOrderOverUnixAndTcp) {
  std::uint32_t a = mux().attach({.udid = "UDID-A"});
  std::uint32_t b = mux().attach({.udid = "UDID-B", .connection = "Network"});
  for (const UsbmuxAddress& addr : {address(), tcp_address()}) {
    auto c = run(UsbmuxClient::connect(addr));
    ASSERT_TRUE(c.has_value()) << c.error().text();
    auto list = run(c.value()->list_devices());
    ASSERT_TRUE(list.has_value()) << list.error().text();
    ASSERT_EQ(list.value().size(), 2u);
    EXPECT_EQ(list.value()[0].udid, "UDID-A");
    EXPECT_EQ(list.value()[0].device_id, a);
    EXPECT_EQ(list.value()[0].connection, DeviceRecord::Connection::Usb);
    EXPECT_EQ(list.value()[1].device_id, b);
    EXPECT_EQ(list.value()[1].connection, DeviceRecord::Connection::Network);
  }
}

TEST_F(UsbmuxTest, SharesOneConnectionBetweenConcurrentRequests) {
  mux().attach({.udid = "UDID-A"});
  auto c = client();
  auto all = run([&]() -> awaitable<bool> {
    auto both = c->list_devices() && c->read_buid();
    auto [list, buid] = co_await std::move(both);
    auto record = co_await c->read_pair_record("UDID-A");
    co_return list.has_value() && buid.has_value() && buid.value() == mux().buid() && !record.has_value();
  }());
  EXPECT_TRUE(all);
  EXPECT_EQ(mux().count("ListDevices") + mux().count("ReadBUID"), 2);
}

TEST_F(UsbmuxTest, StoresReadsAndDeletesPairRecords) {
  mux().attach({.udid = "UDID-A"});
  auto c = client();
  auto missing = run(c->read_pair_record("UDID-A"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DeviceError::Kind::Refused);

  Bytes record = mux().make_trusted_record("UDID-A");
  auto got = run(c->read_pair_record("UDID-A"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got.value().system_buid, mux().buid());

  auto saved = run(c->save_pair_record("UDID-B", record));
  EXPECT_TRUE(saved.has_value());
  EXPECT_EQ(mux().pair_record("UDID-B"), record);
  EXPECT_TRUE(run(c->delete_pair_record("UDID-B")).has_value());
  EXPECT_FALSE(mux().pair_record("UDID-B"));
  EXPECT_FALSE(run(c->delete_pair_record("UDID-B")).has_value());
}

TEST_F(UsbmuxTest, ListenStreamsAttachDetachAndPaired) {
  std::uint32_t a = mux().attach({.udid = "UDID-A"});
  auto events = run(UsbmuxClient::listen(client()));
  ASSERT_TRUE(events.has_value()) << events.error().text();
  auto first = run(events.value().next());  // devices already there are announced
  ASSERT_TRUE(first.has_value() && first.value());
  EXPECT_EQ(first.value()->kind, UsbmuxEvent::Kind::Attached);
  EXPECT_EQ(first.value()->device.udid, "UDID-A");

  std::uint32_t b = mux().attach({.udid = "UDID-B"});
  auto attached = run(events.value().next());
  ASSERT_TRUE(attached.has_value() && attached.value());
  EXPECT_EQ(attached.value()->device_id, b);

  auto other = client();
  ASSERT_TRUE(run(other->save_pair_record("UDID-A", mux().make_trusted_record("UDID-A"))).has_value());
  auto paired = run(events.value().next());
  ASSERT_TRUE(paired.has_value() && paired.value());
  EXPECT_EQ(paired.value()->kind, UsbmuxEvent::Kind::Paired);
  EXPECT_EQ(paired.value()->device_id, a);

  mux().detach(a);
  auto detached = run(events.value().next());
  ASSERT_TRUE(detached.has_value() && detached.value());
  EXPECT_EQ(detached.value()->kind, UsbmuxEvent::Kind::Detached);
  EXPECT_EQ(detached.value()->device_id, a);

  mux().stop();  // the multiplexer goes away: the stream ends
  auto end = run(events.value().next());
  ASSERT_TRUE(end.has_value()) << end.error().text();
  EXPECT_FALSE(end.value());
}

struct FaultCase {
  const char* request;
  fake::Fault fault;
  const char* error_part;
};

template <class T>
std::optional<DeviceError> failure_of(const Result<T>& r) {
  return r.has_value() ? std::nullopt : std::optional(r.error());
}

// The request named by its message type, on `c`; its error if it failed.
awaitable<std::optional<DeviceError>> ask(UsbmuxClient& c, std::string request) {
  std::string udid = "UDID-A";
  if (request == "ListDevices") {
    auto r = co_await c.list_devices();
    co_return failure_of(r);
  }
  if (request == "ReadBUID") {
    auto r = co_await c.read_buid();
    co_return failure_of(r);
  }
  if (request == "ReadPairRecord") {
    auto r = co_await c.read_pair_record(udid);
    co_return failure_of(r);
  }
  if (request == "SavePairRecord") {
    Bytes record{1};
    auto r = co_await c.save_pair_record(udid, record);
    co_return failure_of(r);
  }
  auto r = co_await c.delete_pair_record(udid);
  co_return failure_of(r);
}

TEST_F(UsbmuxTest, EveryHostileAnswerIsAClearError) {
  using fake::Fault;
  const FaultCase cases[] = {
      {"ListDevices", Fault::Garbage, "plist error"},
      {"ListDevices", Fault::NotDict, "root is not a dictionary"},
      {"ListDevices", Fault::Oversize, "usbmuxd frame too large: 16777217 bytes"},
      {"ListDevices", Fault::Mistyped, "ListDevices reply without DeviceList"},
      {"ListDevices", Fault::Stall, "usbmuxd ListDevices timed out"},
      {"ListDevices", Fault::Close, "connection closed"},
      {"ReadBUID", Fault::Mistyped, "missing BUID string in ReadBUID response"},
      {"ReadPairRecord", Fault::Mistyped, "missing PairRecordData in pair record response"},
      {"SavePairRecord", Fault::Refuse, "SavePairRecord did not return success"},
      {"SavePairRecord", Fault::Mistyped, "SavePairRecord did not return success"},
      {"DeletePairRecord", Fault::Stall, "usbmuxd DeletePairRecord timed out"},
  };
  mux().attach({.udid = "UDID-A"});
  mux().make_trusted_record("UDID-A");
  for (const auto& c : cases) {
    mux().set_mux_fault(c.request, c.fault);
    auto conn = client(quick());
    auto err = run(ask(*conn, c.request));
    mux().set_mux_fault(c.request, std::nullopt);
    ASSERT_TRUE(err) << c.request;
    EXPECT_NE(err->text().find(c.error_part), std::string::npos) << c.request << ": " << err->text();
  }
}

// A multiplexer written by hand on the other end of a socket pair, for events no fake sends.
TEST_F(UsbmuxTest, HostileEventsAreErrorItems) {
  auto xml = [](std::string_view body) {
    std::string s = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + std::string(body) + "</dict></plist>";
    return Bytes(s.begin(), s.end());
  };
  auto frame = [](std::uint32_t tag, const Bytes& payload) {
    Bytes b;
    for (std::uint32_t v : {static_cast<std::uint32_t>(16 + payload.size()), 1u, 8u, tag})
      for (int i = 0; i < 32; i += 8) b.push_back(static_cast<std::uint8_t>(v >> i));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"<key>MessageType</key><string>Detached</string>", "Detached event without DeviceID"},
      {"<key>MessageType</key><string>Attached</string><key>DeviceID</key><integer>1</integer>",
       "device without Properties"},
      {"<key>MessageType</key><string>Paired</string><key>DeviceID</key><string>1</string>",
       "Paired event without DeviceID"},
      {"<key>MessageType", "plist error"},
  };
  for (const auto& [event, error_part] : cases) {
    asio::local::stream_protocol::socket ours(io_), theirs(io_);
    asio::local::connect_pair(ours, theirs);
    Bytes wire = frame(1, xml("<key>MessageType</key><string>Result</string><key>Number</key><integer>0</integer>"));
    Bytes ignored = frame(0, xml("<key>MessageType</key><string>SomethingNew</string>"));
    Bytes bad = frame(0, xml(event));
    wire.insert(wire.end(), ignored.begin(), ignored.end());
    wire.insert(wire.end(), bad.begin(), bad.end());
    asio::write(theirs, asio::buffer(wire));
    auto client = std::make_unique<UsbmuxClient>(std::make_shared<transport::UnixStream>(std::move(ours)));
    auto events = run(UsbmuxClient::listen(std::move(client)));
    ASSERT_TRUE(events.has_value()) << events.error().text();
    auto item = run(events.value().next());
    ASSERT_FALSE(item.has_value()) << event;
    EXPECT_NE(item.error().text().find(error_part), std::string::npos) << item.error().text();
  }
}

TEST_F(UsbmuxTest, ListenAndConnectRefusals) {
  mux().set_mux_fault("Listen", fake::Fault::Refuse);
  auto listen = run(UsbmuxClient::listen(client()));
  ASSERT_FALSE(listen.has_value());
  EXPECT_EQ(listen.error().text(), "usbmuxd Listen request did not return success");

  auto connect = run(UsbmuxClient::connect_device(client(), 99, 62078));
  ASSERT_FALSE(connect.has_value());
  EXPECT_NE(connect.error().text().find("refused (result 2)"), std::string::npos) << connect.error().text();

  auto unreachable = run(UsbmuxClient::connect(UnixAddress{dir_ + "/none.sock"}));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind(), DeviceError::Kind::Io);
}

TEST_F(UsbmuxTest, CancellingARequestEndsItAndRetiresTheConnection) {
  mux().set_mux_fault("ListDevices", fake::Fault::Stall);
  auto c = client();
  auto raced = run([&]() -> awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    auto race = c->list_devices() || t.async_wait(asio::use_awaitable);
    auto r = co_await std::move(race);
    co_return static_cast<int>(r.index());
  }());
  EXPECT_EQ(raced, 1);  // the timer won and the request was cancelled, not left hanging

  asio::cancellation_signal cancel;
  std::optional<Result<std::vector<DeviceRecord>>> out;
  asio::co_spawn(io_, [&]() -> awaitable<void> { out.emplace(co_await c->list_devices()); },
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { io_.stop(); }));
  asio::post(io_, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io_.restart();
  io_.run();
  ASSERT_TRUE(out && !out->has_value());
  EXPECT_NE(out->error().text().find("unusable"), std::string::npos) << out->error().text();

  mux().set_mux_fault("ListDevices", std::nullopt);
  auto fresh = client();
  std::optional<Result<std::string>> buid;
  asio::co_spawn(io_, [&]() -> awaitable<void> {
    mux().set_mux_fault("ReadBUID", fake::Fault::Stall);
    buid.emplace(co_await fresh->read_buid());
  }, asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { io_.stop(); }));
  asio::steady_timer later(io_, 100ms);
  later.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  io_.restart();
  io_.run();
  ASSERT_TRUE(buid && !buid->has_value());
  EXPECT_EQ(buid->error().kind(), DeviceError::Kind::Cancelled) << buid->error().text();
}

}  // namespace
}  // namespace kelvo::device
