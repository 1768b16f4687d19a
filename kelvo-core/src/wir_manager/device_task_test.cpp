// A device task against the fake device's Web Inspector service: how it ends when
// the device goes while the task is stuck.
#include "wir_manager/device_task.h"

#include <gtest/gtest.h>

#include "device/provider.h"
#include "fake/fake_fixture.h"
#include "wir_manager/test_bridge.h"

namespace kelvo::wir_manager {
namespace {

using testing::bridge_of;

using namespace std::chrono_literals;
namespace asio = kasync::asio;

class DeviceTaskTest : public fake::FakeDeviceTest {
 protected:
  DeviceTaskTest() { state->inspection_enabled.store(true); }

  // The device's Web Inspector stream, opened as the connect side would.
  device::StreamPtr open(const std::string& udid, fake::InspectorScript script, std::uint32_t& id) {
    id = mux().attach({.udid = udid, .inspector = std::move(script)});
    mux().make_trusted_record(udid);
    auto s = run(device::connect_service(device::DeviceProvider{address(), id, udid, "kelvo-test", {}},
                                         "com.apple.webinspector"));
    EXPECT_TRUE(s.has_value()) << (s.has_value() ? "" : s.error().text());
    return s.has_value() ? s.value() : nullptr;
  }

  // Registers the device as the supervisor does and starts its task on the test's context.
  void start(const std::string& udid, std::uint32_t id, device::StreamPtr stream) {
    std::uint64_t gen = 0;
    {
      auto reg = state->registry.lock();
      wir_state::DeviceEntry& e = reg->upsert_device(udid, id, std::nullopt);
      e.state = wir_state::DeviceState::connected();
      e.cmd_tx = cmd;
      gen = e.conn_gen;
    }
    DeviceTaskArgs args{bridge_of(state), udid, std::nullopt, std::move(stream), cmd, gen,
                        state->inspection_generation.load()};
    asio::co_spawn(io_, run_device_task(std::move(args)),
                   [this](std::exception_ptr, DeviceTaskEnd e) { end.emplace(std::move(e)); });
  }

  std::size_t console_entries() {
    auto reg = state->registry.lock();
    std::size_t n = 0;
    for (const auto& d : reg->devices)
      for (const auto& a : d.apps)
        for (const auto& p : a.pages) n += p.console.last_seq();
    return n;
  }

  // Lets the context run until `pred` holds or `limit` passes.
  kasync::awaitable<bool> until(std::function<bool()> pred, std::chrono::steady_clock::duration limit) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (auto left = limit; left > 0ms; left -= 20ms) {
      if (pred()) co_return true;
      t.expires_after(20ms);
      co_await t.async_wait(kasync::as_result);
    }
    co_return pred();
  }

  std::shared_ptr<AppState> state = AppState::create();
  wir_state::DeviceCmdTx cmd = wir_state::make_device_cmd_channel(io_.get_executor());
  std::optional<DeviceTaskEnd> end;
};

fake::InspectorScript one_page(bool deaf) {
  fake::InspectorScript s;
  s.apps.push_back({"PID:1", "com.apple.mobilesafari", "Safari", false, {{1, "Home", "https://a.test/"}}});
  s.deaf_flood = deaf;
  return s;
}

// The device stops reading but keeps sending: the task blocks writing the first evaluation,
// its queues fill behind it, and then the device is unplugged.
TEST_F(DeviceTaskTest, EndWhileTheDeviceStillSendsFreesEverythingAndAnswersEveryEvaluation) {
  std::uint32_t id = 0;
  device::StreamPtr stream = open("DEAF1", one_page(true), id);
  ASSERT_TRUE(stream);
  std::weak_ptr<transport::Stream> weak = stream;
  start("DEAF1", id, std::move(stream));

  constexpr int kEvals = 4;
  std::vector<std::optional<std::optional<wir_state::EvalReply>>> answers(kEvals);  // outer: answered at all
  auto drive = [&]() -> kasync::awaitable<bool> {
    bool flooding = co_await until([&] { return console_entries() > 0; }, 10s);
    EXPECT_TRUE(flooding) << "the page never logged";
    for (int i = 0; i < kEvals; ++i) {
      auto [tx, rx] = kasync::Oneshot<wir_state::EvalReply>::make();
      asio::co_spawn(io_, [&answers, i, rx = std::move(rx)]() mutable -> kasync::awaitable<void> {
        auto got = co_await rx.recv();
        answers[i].emplace(std::move(got));
      }, asio::detached);
      std::string big(250 * 1024, 'x');
      wir_state::DeviceCmd eval{wir_state::EvaluateCmd{"pg-1", big, std::move(tx)}};
      EXPECT_TRUE(cmd->try_send(kasync::error_code{}, std::move(eval)));
    }
    co_await until([] { return false; }, 500ms);  // the writes fill the socket, the reads the queue
    EXPECT_FALSE(end) << "the task should be stuck writing";
    mux().detach(id);
    co_await until([&] { return end.has_value(); }, 5s);
    // A few more turns, for whatever the end released to finish.
    co_await until([&] { return weak.expired(); }, 1s);
    co_return true;
  };
  run(drive());

  ASSERT_TRUE(end);
  EXPECT_TRUE(end->failure) << "the device went away";
  for (int i = 0; i < kEvals; ++i) {
    ASSERT_TRUE(answers[i]) << "evaluation " << i << " still waits after the task ended";
    EXPECT_FALSE(*answers[i]) << "evaluation " << i << " was answered";
  }
  EXPECT_TRUE(weak.expired()) << "the task's stream outlived it";
}

}  // namespace
}  // namespace kelvo::wir_manager
