// A device task against the fake device's Web Inspector service: how it ends when
// the device goes while the task is stuck.
#include "wir_manager/device_task.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "device/provider.h"
#include "fake/fake_fixture.h"
#include "wir_manager/test_bridge.h"
#include "wir_manager/test_wait.h"

namespace kelvo::wir_manager {
namespace {

using testing::bridge_of;

using namespace std::chrono_literals;
namespace asio = async::asio;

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
    if (write_limit) args.write_limit = *write_limit;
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
  static async::awaitable<bool> until(std::function<bool()> pred, std::chrono::steady_clock::duration limit) {
    return testing::poll_until(std::move(pred), limit);
  }

  std::optional<std::chrono::steady_clock::duration> write_limit;  // the task's own when unset

  // Opens the device's stream and starts its task; the stream, to see when the task let it go.
  std::weak_ptr<transport::Stream> plug(const std::string& udid, fake::InspectorScript script) {
    std::uint32_t id = 0;
    device::StreamPtr stream = open(udid, std::move(script), id);
    std::weak_ptr<transport::Stream> weak = stream;
    if (stream) start(udid, id, std::move(stream));
    ids[udid] = id;
    return weak;
  }

  // As "wir.setPolicy" does: the generation moves, the flag goes off, the registry is cleared,
  // and then the waiters are woken.
  void switch_inspection_off() {
    const std::uint64_t gen = state->inspection_generation.fetch_add(1) + 1;
    state->inspection_enabled.store(false);
    {
      auto reg = state->registry.lock();
      reg->generation = gen;
      reg->clear_all();
    }
    state->inspection_changed.notify_waiters();
  }

  // Offers one evaluation; its answer lands in `slot` (empty inside: the reply channel closed).
  void evaluate(const std::string& handle, std::string expression,
                std::optional<std::optional<wir_state::EvalReply>>& slot) {
    auto [tx, rx] = async::Oneshot<wir_state::EvalReply>::make();
    asio::co_spawn(io_, [&slot, rx = std::move(rx)]() mutable -> async::awaitable<void> {
      auto got = co_await rx.recv();
      slot.emplace(std::move(got));
    }, asio::detached);
    wir_state::DeviceCmd eval{wir_state::EvaluateCmd{handle, std::move(expression), std::move(tx)}};
    EXPECT_TRUE(cmd->try_send(async::error_code{}, std::move(eval)));
  }

  std::map<std::string, std::uint32_t> ids;  // multiplexer ids by udid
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

// The device stops reading but keeps sending: the evaluations wait to be written behind what
// the device does not read, and then the device is unplugged.
TEST_F(DeviceTaskTest, EndWhileTheDeviceStillSendsFreesEverythingAndAnswersEveryEvaluation) {
  std::weak_ptr<transport::Stream> weak = plug("DEAF1", one_page(true));
  ASSERT_FALSE(weak.expired());

  constexpr int kEvals = 4;
  std::vector<std::optional<std::optional<wir_state::EvalReply>>> answers(kEvals);  // outer: answered at all
  auto drive = [&]() -> async::awaitable<bool> {
    bool flooding = co_await until([&] { return console_entries() > 0; }, 10s);
    EXPECT_TRUE(flooding) << "the page never logged";
    for (int i = 0; i < kEvals; ++i) evaluate("pg-1", std::string(250 * 1024, 'x'), answers[i]);
    co_await until([] { return false; }, 500ms);  // the writes fill the socket, the reads the queue
    EXPECT_FALSE(end) << "the device still holds the connection";
    mux().detach(ids["DEAF1"]);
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

// The device reads nothing while eight large evaluations wait to be written to it: switching
// inspection off still ends the task at once, and every caller hears at once that no answer
// comes.
TEST_F(DeviceTaskTest, InspectionOffEndsATaskWhoseDeviceReadsNothing) {
  std::weak_ptr<transport::Stream> weak = plug("DEAF2", one_page(true));
  ASSERT_FALSE(weak.expired());

  constexpr int kEvals = 8;
  std::vector<std::optional<std::optional<wir_state::EvalReply>>> answers(kEvals);
  auto all_answered = [&] {
    return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); });
  };
  auto drive = [&]() -> async::awaitable<bool> {
    bool flooding = co_await until([&] { return console_entries() > 0; }, 10s);
    EXPECT_TRUE(flooding) << "the page never logged";
    for (int i = 0; i < kEvals; ++i) evaluate("pg-1", std::string(260000, 'x'), answers[i]);
    co_await until([] { return false; }, 500ms);  // the writes fill the device's socket
    EXPECT_FALSE(end) << "the device still holds the connection";
    switch_inspection_off();
    // Well before the next listing tick, which would end the task as well.
    co_await until([&] { return end.has_value() && all_answered() && weak.expired(); }, 1500ms);
    co_await until([&] { return mux().open_services("DEAF2") == 0; }, 2s);
    co_return true;
  };
  run(drive());

  ASSERT_TRUE(end) << "the task still waits on its write";
  EXPECT_FALSE(end->failure) << *end->failure;
  for (int i = 0; i < kEvals; ++i) {
    ASSERT_TRUE(answers[i]) << "evaluation " << i << " still waits";
    EXPECT_FALSE(*answers[i]) << "evaluation " << i << " was answered";
  }
  EXPECT_TRUE(weak.expired()) << "the task's stream outlived it";
  EXPECT_EQ(mux().open_services("DEAF2"), 0) << "the connection to the device is still open";
}

// With inspection left on, a device that never reads is let go once a write has waited its
// limit: the connection ends as a failure (to be made again), and no caller waits on it.
TEST_F(DeviceTaskTest, ADeviceThatStopsReadingIsLetGoAtTheWriteLimit) {
  write_limit = 1s;
  std::weak_ptr<transport::Stream> weak = plug("DEAF3", one_page(true));
  ASSERT_FALSE(weak.expired());

  constexpr int kEvals = 8;
  std::vector<std::optional<std::optional<wir_state::EvalReply>>> answers(kEvals);
  auto drive = [&]() -> async::awaitable<bool> {
    bool flooding = co_await until([&] { return console_entries() > 0; }, 10s);
    EXPECT_TRUE(flooding) << "the page never logged";
    for (int i = 0; i < kEvals; ++i) evaluate("pg-1", std::string(260000, 'x'), answers[i]);
    co_await until([&] {
      return end.has_value() && weak.expired() &&
             std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); });
    }, 5s);
    co_await until([&] { return mux().open_services("DEAF3") == 0; }, 2s);
    co_return true;
  };
  run(drive());

  ASSERT_TRUE(end) << "the task still waits on its write";
  ASSERT_TRUE(end->failure);
  EXPECT_EQ(*end->failure, "device stopped reading");
  for (int i = 0; i < kEvals; ++i) ASSERT_TRUE(answers[i]) << "evaluation " << i << " still waits";
  EXPECT_TRUE(weak.expired()) << "the task's stream outlived it";
  EXPECT_EQ(mux().open_services("DEAF3"), 0) << "the connection to the device is still open";
}

// Eight large evaluations whose answers are as large: the device answers each before it reads
// the next, so the task must read the answers while it is still writing the evaluations.
TEST_F(DeviceTaskTest, LargeEvaluationsWithLargeAnswersAreAllAnswered) {
  ASSERT_FALSE(plug("ECHO1", one_page(false)).expired());

  constexpr int kEvals = 8;
  std::vector<std::optional<std::optional<wir_state::EvalReply>>> answers(kEvals);
  auto drive = [&]() -> async::awaitable<bool> {
    bool attached = co_await until([&] { return mux().count("wir:_rpc_forwardSocketData:") > 0; }, 10s);
    EXPECT_TRUE(attached) << "the page was never attached";
    for (int i = 0; i < kEvals; ++i) evaluate("pg-1", "'" + std::string(260000, 'a' + i) + "'", answers[i]);
    co_await until([&] {
      return end.has_value() || std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); });
    }, 15s);
    co_return true;
  };
  run(drive());

  EXPECT_FALSE(end) << "the connection ended: " << (end && end->failure ? *end->failure : "");
  for (int i = 0; i < kEvals; ++i) {
    ASSERT_TRUE(answers[i]) << "evaluation " << i << " still waits";
    ASSERT_TRUE(*answers[i]) << "evaluation " << i << ": the reply channel closed";
    auto* outcome = std::get_if<wir_state::EvalOutcome>(&**answers[i]);
    ASSERT_NE(outcome, nullptr) << "evaluation " << i << ": " << std::get<std::string>(**answers[i]);
    EXPECT_EQ(outcome->result_text.substr(0, 2), "'" + std::string(1, 'a' + i)) << i;
  }
}

// An application lists thousands of pages, each new one a forced attachment; the device answers
// each attachment and reads on only once its answer is out. The task keeps reading while it
// writes, so the two never wait on each other, and an evaluation on the connection is answered.
TEST_F(DeviceTaskTest, ADeviceListingThousandsOfPagesIsServedNotDeadlocked) {
  fake::InspectorScript script = one_page(false);
  fake::ScriptApp many{"PID:2", "com.example.many", "Many", false, {}};
  many.extra_pages = 3000;
  script.apps.push_back(many);
  ASSERT_FALSE(plug("MANY1", std::move(script)).expired());

  auto listed = [&] {
    auto reg = state->registry.lock();
    const wir_state::DeviceEntry* d = reg->device_mut("MANY1");
    std::size_t n = 0;
    if (d)
      for (const auto& a : d->apps) n += a.pages.size();
    return n;
  };
  std::optional<std::optional<wir_state::EvalReply>> answer;
  auto drive = [&]() -> async::awaitable<bool> {
    bool all = co_await until([&] { return listed() == 3001; }, 30s);
    EXPECT_TRUE(all) << "listed " << listed();
    // The first listed page was pushed out by the flood; asking for it attaches it again.
    EXPECT_TRUE(cmd->try_send(async::error_code{}, wir_state::DeviceCmd{wir_state::AttachCmd{"pg-1"}}));
    evaluate("pg-1", "'answered'", answer);
    co_await until([&] { return answer.has_value() || end.has_value(); }, 15s);
    co_return true;
  };
  run(drive());

  EXPECT_FALSE(end) << "the connection ended: " << (end && end->failure ? *end->failure : "");
  ASSERT_TRUE(answer) << "the evaluation is still waiting";
  ASSERT_TRUE(*answer) << "the reply channel closed";
  auto* outcome = std::get_if<wir_state::EvalOutcome>(&**answer);
  ASSERT_NE(outcome, nullptr) << std::get<std::string>(**answer);
  EXPECT_EQ(outcome->result_text, "'answered'");
  EXPECT_EQ(mux().open_services("MANY1"), 1);
}

}  // namespace
}  // namespace kelvo::wir_manager
