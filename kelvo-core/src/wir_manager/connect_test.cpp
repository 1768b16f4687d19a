// Connecting a device against the fake multiplexer: each pairing outcome as the registry and
// the notifications show it, and a supervisor that is gone by the time the stream is ready.
#include "wir_manager/connect.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "fake/fake_fixture.h"
#include "wir_manager/test_bridge.h"

namespace kelvo::wir_manager {
namespace {

using testing::bridge_of;

using namespace std::chrono_literals;
using fake::PairScript;
namespace asio = async::asio;

class ConnectTest : public fake::FakeDeviceTest {
 protected:
  ConnectTest() { state->inspection_enabled.store(true); }

  device::DeviceRecord record(std::uint32_t id, std::string udid) {
    device::DeviceRecord r;
    r.device_id = id;
    r.udid = std::move(udid);
    r.connection = device::DeviceRecord::Connection::Usb;
    r.connection_text = "USB";
    return r;
  }

  // The device's state words in the "wir.devicesChanged" lines sent so far, in order.
  std::vector<std::string> states_seen(const std::string& udid) {
    std::vector<std::string> out;
    for (auto r = events.try_recv(); r.value; r = events.try_recv()) {
      auto j = nlohmann::json::parse(*r.value);
      if (j["method"] != "wir.devicesChanged") continue;
      for (const auto& d : j["params"]["devices"])
        if (d["udid"] == udid)
          out.push_back(d["state"].get<std::string>() +
                        (d["errorKind"].is_null() ? "" : ":" + d["errorKind"].get<std::string>()));
    }
    return out;
  }

  std::shared_ptr<AppState> state = AppState::create();
  async::Broadcast<std::string>::Receiver events = state->event_bus.subscribe();
  SupervisorTx sup = std::make_shared<async::Channel<SupervisorMsg>>(io_.get_executor(), kChannelCapacity);
};

TEST_F(ConnectTest, PairingFailuresAreRecordedAndTerminal) {
  struct Case {
    const char* udid;
    PairScript script;
    const char* state;
  };
  const Case cases[] = {
      {"PW1", PairScript::PasswordProtected, "error:password_protected"},
      {"DN1", PairScript::Deny, "error:user_denied"},
      // Nothing answers within the pair request's limit.
      {"SL1", PairScript::Silent, "error:pair_timeout"},
  };
  for (const Case& c : cases) {
    const std::uint32_t id = mux().attach({.udid = c.udid, .pairing = c.script});
    // Generous where an answer comes: key generation is slow under sanitizers.
    ConnectOptions limits{{"Kelvo", 200ms, c.script == PairScript::Silent ? 2s : 60s}};
    auto outcome = run(connect_device(record(id, c.udid), bridge_of(state), sup, address(), limits));
    EXPECT_TRUE(std::holds_alternative<PairingFailed>(outcome)) << c.udid;
    EXPECT_EQ(states_seen(c.udid), (std::vector<std::string>{"pairing", c.state})) << c.udid;
    EXPECT_FALSE(mux().pair_record(c.udid)) << c.udid;
    EXPECT_EQ(mux().count("lockdown:StartService"), 0) << "no service without a pairing";
  }
}

TEST_F(ConnectTest, StreamHandedOverOrSupervisorGone) {
  const std::uint32_t id = mux().attach({.udid = "OK1", .name = "Phone", .pairing = PairScript::Accept});
  ConnectOptions limits{{"Kelvo", 200ms, 60s}};
  auto outcome = run(connect_device(record(id, "OK1"), bridge_of(state), sup, address(), limits));
  ASSERT_TRUE(std::holds_alternative<Connected>(outcome));
  EXPECT_EQ(states_seen("OK1"), std::vector<std::string>{"pairing"}) << "the supervisor reports \"connected\"";
  SupervisorMsg msg;
  ASSERT_TRUE(sup->try_receive([&](async::error_code, SupervisorMsg m) { msg = std::move(m); }));
  auto& up = std::get<supervisor_msg::DeviceUp>(msg);
  EXPECT_EQ(up.udid, "OK1");
  EXPECT_EQ(up.name, "Phone");
  EXPECT_EQ(up.usbmux_id, id);

  // The same device again, now paired, while no supervisor takes the stream.
  sup->close();
  outcome = run(connect_device(record(id, "OK1"), bridge_of(state), sup, address(), limits));
  auto* failed = std::get_if<ConnectFailed>(&outcome);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "supervisor gone");
  EXPECT_EQ(mux().count("lockdown:Pair"), 1) << "the stored record was used";
  EXPECT_TRUE(states_seen("OK1").empty());
}

// A paired phone whose pair record cannot be read: the reply was garbled, so the connection
// that carried it is retired, and pairing goes on over a fresh one to the device's own answer.
TEST_F(ConnectTest, UnreadablePairRecordLeadsToPairingOnAFreshConnection) {
  struct Case {
    const char* udid;
    fake::Fault fault;
    PairScript script;
    const char* last_state;  // empty: connected, the supervisor reports it
  };
  const Case cases[] = {
      {"GA1", fake::Fault::Garbage, PairScript::Accept, ""},
      {"ND1", fake::Fault::NotDict, PairScript::Accept, ""},
      {"MT1", fake::Fault::Mistyped, PairScript::Accept, ""},
      {"GD1", fake::Fault::Garbage, PairScript::Deny, "error:user_denied"},
  };
  for (const Case& c : cases) {
    const std::uint32_t id = mux().attach({.udid = c.udid, .pairing = c.script});
    mux().make_trusted_record(c.udid);
    mux().set_mux_fault("ReadPairRecord", c.fault, 1);  // the provider reads it again later
    ConnectOptions limits{{"Kelvo", 200ms, 60s}};
    auto outcome = run(connect_device(record(id, c.udid), bridge_of(state), sup, address(), limits));
    std::vector<std::string> want{"pairing"};
    if (*c.last_state) want.push_back(c.last_state);
    EXPECT_EQ(states_seen(c.udid), want) << c.udid;
    if (*c.last_state) {
      EXPECT_TRUE(std::holds_alternative<PairingFailed>(outcome)) << c.udid;
    } else {
      EXPECT_TRUE(std::holds_alternative<Connected>(outcome)) << c.udid;
      sup->try_receive([](async::error_code, SupervisorMsg) {});
    }
  }
}

// The stream handed over lives where it is told to, not on the thread that connected it.
TEST_F(ConnectTest, StreamLivesAtItsHome) {
  asio::io_context home;
  auto guard = asio::make_work_guard(home);
  std::thread runner([&] { home.run(); });
  const std::uint32_t id = mux().attach({.udid = "HM1"});
  mux().make_trusted_record("HM1");
  ConnectOptions options;
  options.stream_home = home.get_executor();
  auto outcome = run(connect_device(record(id, "HM1"), bridge_of(state), sup, address(), options));
  EXPECT_TRUE(std::holds_alternative<Connected>(outcome));
  SupervisorMsg msg;
  ASSERT_TRUE(sup->try_receive([&](async::error_code, SupervisorMsg m) { msg = std::move(m); }));
  device::StreamPtr stream = std::get<supervisor_msg::DeviceUp>(msg).stream;
  EXPECT_TRUE(stream->get_executor() == async::Executor(home.get_executor()));
  stream->close();
  stream.reset();
  msg = SupervisorMsg{};
  guard.reset();
  home.stop();
  runner.join();
}

// An attempt that is no longer current records nothing and hands no stream over.
TEST_F(ConnectTest, AttemptNoLongerCurrentLeavesNoTrace) {
  const std::uint32_t id = mux().attach({.udid = "GO1", .pairing = PairScript::Deny});
  ConnectOptions options{{"Kelvo", 200ms, 60s}};
  options.current = [] { return false; };
  auto outcome = run(connect_device(record(id, "GO1"), bridge_of(state), sup, address(), options));
  EXPECT_TRUE(std::holds_alternative<PairingFailed>(outcome));
  EXPECT_TRUE(states_seen("GO1").empty());
  EXPECT_TRUE(state->registry.lock()->devices.empty());

  mux().make_trusted_record("GO1");
  outcome = run(connect_device(record(id, "GO1"), bridge_of(state), sup, address(), options));
  EXPECT_TRUE(std::holds_alternative<ConnectFailed>(outcome));
  EXPECT_FALSE(sup->try_receive([](async::error_code, SupervisorMsg) {})) << "no stream for a device gone";
}

}  // namespace
}  // namespace kelvo::wir_manager
