// Connecting a device against the fake multiplexer: each pairing outcome as the registry and
// the notifications show it, and a supervisor that is gone by the time the stream is ready.
#include "wir_manager/connect.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "device/fake_fixture.h"

namespace kelvo::wir_manager {
namespace {

using namespace std::chrono_literals;
using fake::PairScript;

class ConnectTest : public device::testing::FakeDeviceTest {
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
  kasync::Broadcast<std::string>::Receiver events = state->event_bus.subscribe();
  SupervisorTx sup = std::make_shared<kasync::Channel<SupervisorMsg>>(io_.get_executor(), kChannelCapacity);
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
    device::PairOptions limits{"Kelvo", 200ms, c.script == PairScript::Silent ? 2s : 60s};
    auto outcome = run(connect_device(record(id, c.udid), state, sup, address(), limits));
    EXPECT_TRUE(std::holds_alternative<PairingFailed>(outcome)) << c.udid;
    EXPECT_EQ(states_seen(c.udid), (std::vector<std::string>{"pairing", c.state})) << c.udid;
    EXPECT_FALSE(mux().pair_record(c.udid)) << c.udid;
    EXPECT_EQ(mux().count("lockdown:StartService"), 0) << "no service without a pairing";
  }
}

TEST_F(ConnectTest, StreamHandedOverOrSupervisorGone) {
  const std::uint32_t id = mux().attach({.udid = "OK1", .name = "Phone", .pairing = PairScript::Accept});
  device::PairOptions limits{"Kelvo", 200ms, 60s};
  auto outcome = run(connect_device(record(id, "OK1"), state, sup, address(), limits));
  ASSERT_TRUE(std::holds_alternative<Connected>(outcome));
  EXPECT_EQ(states_seen("OK1"), std::vector<std::string>{"pairing"}) << "the supervisor reports \"connected\"";
  SupervisorMsg msg;
  ASSERT_TRUE(sup->try_receive([&](kasync::error_code, SupervisorMsg m) { msg = std::move(m); }));
  auto& up = std::get<supervisor_msg::DeviceUp>(msg);
  EXPECT_EQ(up.udid, "OK1");
  EXPECT_EQ(up.name, "Phone");
  EXPECT_EQ(up.usbmux_id, id);

  // The same device again, now paired, while no supervisor takes the stream.
  sup->close();
  outcome = run(connect_device(record(id, "OK1"), state, sup, address(), limits));
  auto* failed = std::get_if<ConnectFailed>(&outcome);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "supervisor gone");
  EXPECT_EQ(mux().count("lockdown:Pair"), 1) << "the stored record was used";
  EXPECT_TRUE(states_seen("OK1").empty());
}

}  // namespace
}  // namespace kelvo::wir_manager
