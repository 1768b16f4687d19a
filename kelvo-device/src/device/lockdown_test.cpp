#include "device/lockdown.h"

#include <gtest/gtest.h>

#include "device/provider.h"
#include "fake/fake_fixture.h"
#include "wir/frame.h"

namespace kelvo::device {
namespace {

using fake::FakeDeviceTest;
using namespace std::chrono_literals;

class LockdownTest : public FakeDeviceTest {
 protected:
  DeviceProvider provider(std::uint32_t id, std::string udid, Limits limits = {}) {
    return DeviceProvider{address(), id, std::move(udid), "kelvo-test", limits};
  }
  std::unique_ptr<LockdownClient> lockdown(const DeviceProvider& p) {
    auto l = run(lockdown_connect(p));
    EXPECT_TRUE(l.has_value()) << (l.has_value() ? "" : l.error().text());
    return l.has_value() ? std::move(l.value()) : nullptr;
  }
  // Pairs as a host does: BUID from the multiplexer, Pair, SavePairRecord.
  Result<PairRecord> pair(const DeviceProvider& p, PairOptions options = {}) {
    auto l = lockdown(p);
    auto mux_client = run(UsbmuxClient::connect(address()));
    auto buid = run(mux_client.value()->read_buid());
    if (!buid) return buid.error();
    auto record = run(pair_device(*l, buid.value(), options));
    if (!record) return record;
    auto saved = run(mux_client.value()->save_pair_record(p.udid, serialize(record.value())));
    if (!saved) return saved.error();
    return record;
  }
};

// Sends the Web Inspector's first message and returns the selector of the first answer.
awaitable<std::string> inspector_hello(StreamPtr s) {
  plist::Dict arg;
  arg.set("WIRConnectionIdentifierKey", "11111111-2222-4333-8444-555555555555");
  Bytes hello = wir::encode_frame("_rpc_reportIdentifier:", std::move(arg));
  auto w = co_await write_all(*s, hello);
  if (!w) co_return "write failed: " + w.error().text();
  wir::FrameDecoder decoder;
  std::uint8_t buf[4096];
  for (;;) {
    auto [ec, n] = co_await s->read_some(asio::buffer(buf));
    if (ec) co_return "read failed: " + ec.message();
    decoder.extend(std::span(buf, n));
    auto f = decoder.next_frame();
    if (!f.has_value()) co_return f.error().to_string();
    if (f.value()) co_return f.value()->selector;
  }
}

TEST_F(LockdownTest, QueriesTypeAndValues) {
  std::uint32_t id = mux().attach({.udid = "UDID-A", .name = "Test Phone"});
  auto l = lockdown(provider(id, "UDID-A"));
  ASSERT_TRUE(l);
  auto name = run(l->get_value("DeviceName"));
  ASSERT_TRUE(name.has_value()) << name.error().text();
  EXPECT_EQ(*name.value().as_string(), "Test Phone");
  auto missing = run(l->get_value("NoSuchKey"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "MissingValue");
  EXPECT_EQ(mux().count("lockdown:QueryType"), 1);
}

TEST_F(LockdownTest, PairsStartsASessionAndOpensTheInspectorOverTls) {
  std::uint32_t id = mux().attach({.udid = "UDID-A"});
  auto p = provider(id, "UDID-A");
  auto record = pair(p);
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_TRUE(record.value().escrow_bag);
  EXPECT_EQ(mux().count("pair-host:Kelvo"), 1);
  EXPECT_TRUE(mux().trusts("UDID-A", record.value().host_id));
  ASSERT_TRUE(mux().pair_record("UDID-A"));

  auto stored = run(provider_pair_record(p));
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  auto l = lockdown(p);
  auto session = run(l->start_session(stored.value()));
  ASSERT_TRUE(session.has_value()) << session.error().text();
  EXPECT_TRUE(l->stream()->is_tls());
  auto name = run(l->get_value("DeviceName"));  // now over TLS
  EXPECT_TRUE(name.has_value());

  auto service = run(connect_service(p, "com.apple.webinspector"));
  ASSERT_TRUE(service.has_value()) << service.error().text();
  EXPECT_TRUE(service.value()->is_tls());
  EXPECT_EQ(run(inspector_hello(service.value())), "_rpc_reportCurrentState:");
}

TEST_F(LockdownTest, ServiceWithoutTlsWhenTheDeviceSaysSo) {
  std::uint32_t id = mux().attach({.udid = "UDID-A", .session_tls = false, .service_tls = false});
  mux().make_trusted_record("UDID-A");
  auto service = run(connect_service(provider(id, "UDID-A"), "com.apple.webinspector"));
  ASSERT_TRUE(service.has_value()) << service.error().text();
  EXPECT_FALSE(service.value()->is_tls());
  EXPECT_EQ(run(inspector_hello(service.value())), "_rpc_reportCurrentState:");
}

struct PairCase {
  const char* name;
  fake::PairScript script;
  bool accepted;
  const char* code;  // lockdown code of a refusal; empty for a time-out
  int min_requests;
};

TEST_F(LockdownTest, PairingOutcomes) {
  using fake::PairScript;
  const PairCase cases[] = {
      {"accept", PairScript::Accept, true, "", 1},
      {"pending dialog answered", PairScript::Pending, true, "", 2},
      {"deny", PairScript::Deny, false, "UserDeniedPairing", 1},
      {"pending, then deny", PairScript::PendingThenDeny, false, "UserDeniedPairing", 2},
      {"password protected", PairScript::PasswordProtected, false, "PasswordProtected", 1},
      {"silence", PairScript::Silent, false, "", 0},  // key generation may use up the limit
  };
  int seen = 0;
  for (const auto& c : cases) {
    std::string udid = std::string("UDID-") + c.name;
    std::uint32_t id = mux().attach({.udid = udid, .pairing = c.script, .pending_for = 1200ms});
    // Generous limits where an answer comes (key generation is slow under sanitizers).
    PairOptions options{"Kelvo", 200ms, c.script == PairScript::Silent ? Duration(2s) : Duration(60s)};
    auto record = pair(provider(id, udid), options);
    int requests = mux().count("lockdown:Pair") - seen;
    seen += requests;
    EXPECT_GE(requests, c.min_requests) << c.name;
    if (c.accepted) {
      ASSERT_TRUE(record.has_value()) << c.name << ": " << record.error().text();
      EXPECT_TRUE(mux().pair_record(udid)) << c.name;
      continue;
    }
    ASSERT_FALSE(record.has_value()) << c.name;
    EXPECT_FALSE(mux().pair_record(udid)) << c.name;
    if (*c.code) {
      EXPECT_EQ(record.error().code(), c.code) << c.name;
    } else {
      EXPECT_TRUE(record.error().timed_out()) << c.name << ": " << record.error().text();
    }
  }
}

TEST_F(LockdownTest, RefusedHostIdKeepsItsCode) {
  std::uint32_t id = mux().attach({.udid = "UDID-A"});
  mux().make_trusted_record("UDID-A");
  mux().forget_hosts("UDID-A");
  auto service = run(connect_service(provider(id, "UDID-A"), "com.apple.webinspector"));
  ASSERT_FALSE(service.has_value());
  EXPECT_TRUE(service.error().invalid_host_id()) << service.error().text();
}

TEST_F(LockdownTest, AStallingTlsPeerTimesOut) {
  std::uint32_t id = mux().attach({.udid = "UDID-A", .stall_tls = true});
  auto p = provider(id, "UDID-A", quick());
  mux().make_trusted_record("UDID-A");
  auto record = run(provider_pair_record(p));
  ASSERT_TRUE(record.has_value());
  auto l = lockdown(p);
  auto session = run(l->start_session(record.value()));
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().text(), "TLS handshake timed out");
  EXPECT_FALSE(run(l->get_value("DeviceName")).has_value());
}

struct LockdownFault {
  const char* request;
  fake::Fault fault;
  const char* error_part;
};

TEST_F(LockdownTest, HostileLockdownAnswers) {
  using fake::Fault;
  const LockdownFault cases[] = {
      {"QueryType", Fault::Stall, "lockdown QueryType timed out"},
      {"QueryType", Fault::Mistyped, "QueryType reply without a Type string"},
      {"StartSession", Fault::Garbage, "plist error"},
      {"StartSession", Fault::Mistyped, "StartSession reply without a SessionID"},
      {"StartSession", Fault::Oversize, "lockdown frame too large: 16777217 bytes"},
      {"StartService", Fault::Mistyped, "without a valid Port"},
      {"StartService", Fault::Refuse, "lockdown StartService: InvalidRequest"},
      {"StartService", Fault::Close, "connection closed"},
  };
  std::uint32_t id = mux().attach({.udid = "UDID-A", .session_tls = false});
  mux().make_trusted_record("UDID-A");
  for (const auto& c : cases) {
    mux().set_lockdown_fault(c.request, c.fault);
    auto service = run(connect_service(provider(id, "UDID-A", quick()), "com.apple.webinspector"));
    mux().set_lockdown_fault(c.request, std::nullopt);
    ASSERT_FALSE(service.has_value()) << c.request;
    EXPECT_NE(service.error().text().find(c.error_part), std::string::npos) << c.request << ": " << service.error().text();
  }
}

TEST_F(LockdownTest, FetchesTheDeviceName) {
  std::uint32_t id = mux().attach({.udid = "UDID-A", .name = "Named Phone"});
  mux().make_trusted_record("UDID-A");
  auto name = run(fetch_device_name(provider(id, "UDID-A")));
  ASSERT_TRUE(name.has_value()) << name.error().text();
  EXPECT_EQ(name.value(), "Named Phone");
  mux().set_lockdown_fault("GetValue", fake::Fault::Mistyped);
  auto mistyped = run(fetch_device_name(provider(id, "UDID-A")));
  ASSERT_FALSE(mistyped.has_value());
  EXPECT_EQ(mistyped.error().text(), "DeviceName not a string");
}

// Discovery, pair records, lockdown and services all go to the one address the environment
// names, so that the multiplexer which listed a device is the one asked about it.
TEST_F(LockdownTest, EverythingUsesTheAddressTheEnvironmentNames) {
  std::uint32_t id = mux().attach({.udid = "UDID-A"});
  std::string tcp = "127.0.0.1:" + std::to_string(mux().tcp_port());
  ::setenv("USBMUXD_SOCKET_ADDRESS", tcp.c_str(), 1);
  auto addr = usbmux_address_from_env();
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(addr.value(), UsbmuxAddress(TcpAddress{"127.0.0.1", mux().tcp_port()}));

  auto mux_client = run(UsbmuxClient::connect(addr.value()));
  ASSERT_TRUE(mux_client.has_value());
  auto list = run(mux_client.value()->list_devices());
  ASSERT_TRUE(list.has_value() && list.value().size() == 1);
  DeviceProvider p{addr.value(), list.value()[0].device_id, list.value()[0].udid, "kelvo-test", {}};
  EXPECT_EQ(p.device_id, id);
  auto l = run(lockdown_connect(p));
  ASSERT_TRUE(l.has_value());
  auto buid = run(mux_client.value()->read_buid());
  ASSERT_TRUE(buid.has_value());
  auto record = run(pair_device(*l.value(), buid.value(), PairOptions{}));
  ASSERT_TRUE(record.has_value()) << record.error().text();
  ASSERT_TRUE(run(mux_client.value()->save_pair_record(p.udid, serialize(record.value()))).has_value());
  auto service = run(connect_service(p, "com.apple.webinspector"));
  ASSERT_TRUE(service.has_value()) << service.error().text();
  EXPECT_EQ(mux().count("ReadPairRecord"), 1);
}

TEST_F(LockdownTest, DetachEndsTheServiceStream) {
  std::uint32_t id = mux().attach({.udid = "UDID-A"});
  mux().make_trusted_record("UDID-A");
  auto service = run(connect_service(provider(id, "UDID-A"), "com.apple.webinspector"));
  ASSERT_TRUE(service.has_value()) << service.error().text();
  mux().detach(id);
  Bytes buf;
  auto read = run(read_exact(*service.value(), 1, buf));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), DeviceError::Kind::Closed) << read.error().text();
}

TEST_F(LockdownTest, UnknownServiceIsRefused) {
  std::uint32_t id = mux().attach({.udid = "UDID-A"});
  mux().make_trusted_record("UDID-A");
  auto service = run(connect_service(provider(id, "UDID-A"), "com.example.none"));
  ASSERT_FALSE(service.has_value());
  EXPECT_EQ(service.error().code(), "InvalidService");
}

}  // namespace
}  // namespace kelvo::device
