// The supervisor's back-off after failed or faulted device tasks, and how a detach reaches a
// device task, against the fake device.
#include <gtest/gtest.h>

#include "device/provider.h"
#include "fake/fake_fixture.h"
#include "wir_manager/supervisor.h"
#include "wir_manager/test_bridge.h"
#include "wir_manager/test_wait.h"

namespace kelvo::wir_manager {
namespace {

using namespace std::chrono_literals;
namespace asio = async::asio;

TEST(Backoff, DoublesUpToThirtySeconds) {
  const std::pair<std::uint32_t, int> cases[] = {{0, 1},  {1, 2},  {2, 4},  {3, 8},         {4, 16},
                                                 {5, 30}, {6, 30}, {63, 30}, {64, 30}, {UINT32_MAX, 30}};
  for (auto [n, secs] : cases) EXPECT_EQ(backoff_delay(n).count(), secs) << n;
}

class SupervisorTest : public fake::FakeDeviceTest {
 protected:
  SupervisorTest() {
    state->inspection_enabled.store(true);
    asio::co_spawn(io_, run_supervisor(testing::bridge_of(state), messages, reconnects), asio::detached);
  }
  ~SupervisorTest() override { messages->close(); }

  // A device with one quiet page, its Web Inspector stream handed to the supervisor.
  std::uint32_t plug(const std::string& udid) {
    fake::InspectorScript script;
    script.apps.push_back({"PID:1", "com.apple.mobilesafari", "Safari", false, {{1, "Home", "https://a.test/"}}});
    const std::uint32_t id = mux().attach({.udid = udid, .inspector = std::move(script)});
    mux().make_trusted_record(udid);
    auto s = run(device::connect_service(device::DeviceProvider{address(), id, udid, "kelvo-test", {}},
                                         "com.apple.webinspector"));
    EXPECT_TRUE(s.has_value()) << (s.has_value() ? "" : s.error().text());
    if (!s.has_value()) return id;
    SupervisorMsg up{supervisor_msg::DeviceUp{udid, std::nullopt, s.value(), id}};
    EXPECT_TRUE(messages->try_send(async::error_code{}, std::move(up)));
    return id;
  }

  bool until(std::function<bool()> pred, std::chrono::steady_clock::duration limit) {
    return run(testing::poll_until(std::move(pred), limit));
  }

  std::shared_ptr<AppState> state = AppState::create();
  SupervisorTx messages = std::make_shared<async::Channel<SupervisorMsg>>(io_.get_executor(), kChannelCapacity);
  ReconnectTx reconnects = std::make_shared<async::Channel<ReconnectReq>>(io_.get_executor(), kChannelCapacity);
};

// Inspection is off, so the registry holds no device, and the task has not yet seen it (its
// next look is at the listing tick, seconds away): the device's detach still ends it.
TEST_F(SupervisorTest, ADetachReachesTheTaskWhenTheRegistryNoLongerHoldsTheDevice) {
  const std::uint32_t id = plug("OFF1");
  ASSERT_TRUE(until([&] { return mux().count("listing:PID:1") >= 1; }, 10s)) << "the task never asked for pages";
  ASSERT_EQ(mux().open_services("OFF1"), 1);
  state->inspection_enabled.store(false);
  state->registry.lock()->clear_all();

  ASSERT_TRUE(messages->try_send(async::error_code{}, SupervisorMsg{supervisor_msg::Disconnected{id}}));
  EXPECT_TRUE(until([&] { return mux().open_services("OFF1") == 0; }, 1500ms))
      << "the detached device's connection is still open";
}

}  // namespace
}  // namespace kelvo::wir_manager
