// The "wir.*" methods on a served socket, over a registry filled by hand and a stand-in device
// task that answers evaluations by their expression.
#include <gtest/gtest.h>

#include <thread>

#include "ipc/test_client.h"
#include "wir_state/console_text.h"

namespace kelvo::ipc {
namespace {

using nlohmann::json;
using testing::LineClient;
using testing::TestServer;
using namespace std::chrono_literals;

const wir_state::Instant t0 = wir_state::Instant{} + 1h;

// Answers each Evaluate by its expression: "throw", "error", "drop", "silent" (never answers),
// "big" (a long result with a token URL); anything else comes back as "=" + expression.
// Attach commands are counted.
class FakeDeviceTask {
 public:
  FakeDeviceTask() : tx(wir_state::make_device_cmd_channel(io_.get_executor())) {}
  FakeDeviceTask(const FakeDeviceTask&) = delete;
  ~FakeDeviceTask() { stop(); }

  void start() {
    async::asio::co_spawn(io_, serve(), async::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void stop() {
    tx->close();
    if (thread_.joinable()) thread_.join();
  }
  int attaches() const { return attaches_.load(); }

 private:
  async::asio::io_context io_;  // before `tx`, which is made on it

 public:
  wir_state::DeviceCmdTx tx;

 private:
  async::awaitable<void> serve() {
    for (;;) {
      auto [ec, cmd] = co_await tx->async_receive(async::as_result);
      if (ec) break;
      if (std::holds_alternative<wir_state::AttachCmd>(cmd)) {
        ++attaches_;
        continue;
      }
      auto& ev = std::get<wir_state::EvaluateCmd>(cmd);
      if (ev.expression == "throw") ev.reply.send(wir_state::EvalOutcome{"Error: boom", true, false});
      else if (ev.expression == "error") ev.reply.send(std::string("too many pending evaluations"));
      else if (ev.expression == "drop") continue;
      else if (ev.expression == "silent") silent_.push_back(std::move(ev.reply));
      else if (ev.expression == "big")
        ev.reply.send(wir_state::EvalOutcome{
            "see https://x.test/?token=abcdefghijklmnopqrstuvwxyz " + std::string(70000, 'a'), false, false});
      else ev.reply.send(wir_state::EvalOutcome{"=" + ev.expression, false, ev.expression == "cut"});
    }
    silent_.clear();
  }

  std::thread thread_;
  std::atomic<int> attaches_{0};
  std::vector<async::Oneshot<wir_state::EvalReply>::Sender> silent_;
};

wir::WirApp safari() { return {"PID:1", "com.apple.mobilesafari", "Safari", false}; }
wir::WirPage web(std::uint64_t id, std::string url) { return {id, std::nullopt, std::move(url), "WIRTypeWebPage"}; }

class WirMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    server.state().inspection_enabled.store(true);
    auto reg = server.state().registry.lock();
    reg->upsert_device("U1", 3, "iPhone").cmd_tx = device.tx;
    reg->apply_listing("U1", 1, reg->generation, safari(), {web(1, "https://a.test/?token=abcdefghijklmnopq")}, t0);
  }

  // Each side's channels belong to the other's context: take them apart while both live.
  void TearDown() override {
    device.stop();
    server.state().registry.lock()->clear_all();
  }

  wir_state::PageEntry& page() { return *server.state().registry.lock()->page_mut("pg-1"); }

  void fill_console(int n) {
    auto reg = server.state().registry.lock();
    for (int i = 0; i < n; ++i)
      reg->page_mut("pg-1")->console.push(i % 2 ? "warn" : "log", "msg " + std::to_string(i), 1000, "https://a.test/",
                                         0, "https://a.test/app.js?token=abcdefghijklmnopq", 7);
  }

  std::unique_ptr<LineClient> client(const char* kind) {
    auto c = std::make_unique<LineClient>(server.path());
    auto hello = c->call(1, "hello", json{{"protocolVersion", 1}, {"clientKind", kind}});
    EXPECT_TRUE(hello && hello->contains("result"));
    return c;
  }

  static json error_of(const std::optional<json>& r) {
    return r && r->contains("error") ? (*r)["error"] : json(r ? r->dump() : "no reply");
  }
  static json err(const char* code, std::string message) { return {{"code", code}, {"message", message}}; }

  FakeDeviceTask device;
  TestServer server;
};

TEST_F(WirMethods, EvaluateAnswersEachOutcome) {
  device.start();
  auto app = client("app");
  struct Case {
    const char* expression;
    json expected;  // a result, or an error object
  };
  const Case cases[] = {
      {"1+1", {{"result", "=1+1"}, {"resultTruncated", false}, {"wasThrown", false}}},
      {"cut", {{"result", "=cut"}, {"resultTruncated", true}, {"wasThrown", false}}},
      {"throw", {{"result", "Error: boom"}, {"resultTruncated", false}, {"wasThrown", true}}},
      {"error", err("eval_timeout", "too many pending evaluations")},
      {"drop", err("wir_disconnected", "device connection lost")},
  };
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    auto r = app->call(++id, "wir.evaluate", json{{"pageHandle", "pg-1"}, {"expression", c.expression}});
    ASSERT_TRUE(r) << c.expression;
    EXPECT_EQ(r->contains("result") ? (*r)["result"] : (*r)["error"], c.expected) << c.expression;
  }
  // The page was not attached, so each evaluation asked for the attachment first.
  EXPECT_EQ(device.attaches(), 5);
}

TEST_F(WirMethods, EvaluateMasksAndCutsForAgents) {
  device.start();
  server.state().set_mcp_policy({true, true, true, true});
  auto agent = client("mcp");
  auto r = agent->call(2, "wir.evaluate", json{{"pageHandle", "pg-1"}, {"expression", "big"}});
  ASSERT_TRUE(r && r->contains("result")) << error_of(r);
  const std::string text = (*r)["result"]["result"];
  EXPECT_EQ(text.size(), 65536u);
  EXPECT_EQ(text.find("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_TRUE((*r)["result"]["resultTruncated"].get<bool>());
  // The front-end sees it whole.
  auto app = client("app");
  auto whole = app->call(3, "wir.evaluate", json{{"pageHandle", "pg-1"}, {"expression", "big"}});
  ASSERT_TRUE(whole && whole->contains("result"));
  EXPECT_GT((*whole)["result"]["result"].get<std::string>().size(), 70000u);
  EXPECT_FALSE((*whole)["result"]["resultTruncated"].get<bool>());
}

TEST_F(WirMethods, EvaluateRefusals) {
  auto app = client("app");
  auto eval = [&](std::uint64_t id, const std::string& handle, const std::string& expr) {
    return error_of(app->call(id, "wir.evaluate", json{{"pageHandle", handle}, {"expression", expr}}));
  };
  EXPECT_EQ(eval(2, "pg-1", std::string(262145, 'x')), err("bad_params", "expression too large"));
  EXPECT_EQ(eval(3, "pg-9", "1"), err("page_not_found", "page pg-9 not found; refresh snapshot"));

  // The device task is not running: 32 queued commands fill its channel.
  for (int i = 0; i < 32; ++i)
    device.tx->try_send(async::error_code{}, wir_state::DeviceCmd{wir_state::AttachCmd{"pg-1"}});
  EXPECT_EQ(eval(4, "pg-1", "1"), err("eval_timeout", "too many pending evaluations"));
  device.tx->close();
  EXPECT_EQ(eval(5, "pg-1", "1"), err("wir_disconnected", "device connection lost"));
  server.state().registry.lock()->device_mut("U1")->cmd_tx = nullptr;
  EXPECT_EQ(eval(6, "pg-1", "1"), err("wir_disconnected", "device connection lost"));

  page().state = wir_state::PageState::orphaned(t0);
  EXPECT_EQ(eval(7, "pg-1", "1"), err("page_unavailable", "page pg-1 is not connected"));
  page().superseded = true;
  EXPECT_EQ(eval(8, "pg-1", "1"), err("page_not_found", "page pg-1 not found; refresh snapshot"));
}

TEST_F(WirMethods, LargestExpressionIsSent) {
  device.start();
  auto app = client("app");
  auto r = app->call(2, "wir.evaluate", json{{"pageHandle", "pg-1"}, {"expression", std::string(262144, 'x')}});
  ASSERT_TRUE(r && r->contains("result")) << error_of(r);
  EXPECT_EQ((*r)["result"]["result"].get<std::string>().size(), 262145u);
}

// The service's own limit, in real time (the end-to-end tests turn it down).
TEST_F(WirMethods, EvaluateGivesUpAfterTenSeconds) {
  device.start();
  auto app = client("app");
  auto r = app->call(2, "wir.evaluate", json{{"pageHandle", "pg-1"}, {"expression", "silent"}});
  ASSERT_FALSE(r);  // the client waits 5 s; the service answers at 10 s
  r = app->reply(2, 15s);
  EXPECT_EQ(error_of(r), err("eval_timeout", "page did not respond — bring it to the foreground and retry"));
}

TEST_F(WirMethods, ConsoleMessagesLimitsLevelsAndAttach) {
  device.start();
  fill_console(600);
  auto app = client("app");
  auto messages = [&](std::uint64_t id, json params) {
    params["pageHandle"] = "pg-1";
    return app->call(id, "wir.consoleMessages", params);
  };
  auto r = messages(2, json::object());
  ASSERT_TRUE(r && r->contains("result")) << error_of(r);
  EXPECT_EQ((*r)["result"]["messages"].size(), 200u);
  EXPECT_TRUE((*r)["result"]["truncated"].get<bool>());
  EXPECT_EQ((*r)["result"]["messages"][0]["seq"], 1);

  r = messages(3, {{"limit", 5000}});
  EXPECT_EQ((*r)["result"]["messages"].size(), 600u);
  r = messages(4, {{"limit", 0}});
  EXPECT_EQ((*r)["result"]["messages"].size(), 0u);
  r = messages(5, {{"level", "warn"}, {"limit", 2}, {"newestFirst", true}});
  EXPECT_EQ((*r)["result"]["messages"][1]["seq"], 600);
  EXPECT_EQ((*r)["result"]["messages"][0]["level"], "warn");
  r = messages(6, {{"sinceSeq", 598}});
  EXPECT_EQ((*r)["result"]["messages"].size(), 2u);
  EXPECT_EQ(error_of(messages(7, {{"level", "WARN"}})), err("bad_params", "unknown level: WARN"));
  EXPECT_EQ(error_of(app->call(8, "wir.consoleMessages", json{{"pageHandle", "pg-2"}})),
            err("page_not_found", "page pg-2 not found; refresh snapshot"));

  // Each read of a live page that is not attached asks for the attachment; an attached one does not.
  for (int i = 0; i < 200 && device.attaches() < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(device.attaches(), 5);
  page().attached = true;
  messages(9, json::object());
  // The device task takes commands in order: once it has answered this evaluation, it has seen
  // any attachment the read above asked for.
  auto after = app->call(10, "wir.evaluate", json{{"pageHandle", "pg-1"}, {"expression", "1+1"}});
  ASSERT_TRUE(after && after->contains("result")) << error_of(after);
  EXPECT_EQ(device.attaches(), 5);
}

TEST_F(WirMethods, ConsoleMessagesMaskedForAgents) {
  fill_console(1);
  server.state().set_mcp_policy({true, true, true, false});
  auto agent = client("mcp");
  auto r = agent->call(2, "wir.consoleMessages", json{{"pageHandle", "pg-1"}});
  ASSERT_TRUE(r && r->contains("result")) << error_of(r);
  const json m = (*r)["result"]["messages"][0];
  EXPECT_EQ(m["sourceUrl"].get<std::string>().find("abcdefghijklmnopq"), std::string::npos) << m;
  EXPECT_EQ(m["text"], "msg 0");
}

TEST_F(WirMethods, ClearConsoleKeepsNumbering) {
  fill_console(3);
  auto app = client("app");
  auto r = app->call(2, "wir.clearConsole", json{{"pageHandle", "pg-1"}});
  EXPECT_EQ((*r)["result"], json::object());
  EXPECT_TRUE(page().console.entries().empty());
  EXPECT_EQ(page().console.next_seq(), 4u);
  page().state = wir_state::PageState::gone();
  r = app->call(3, "wir.clearConsole", json{{"pageHandle", "pg-1"}});
  EXPECT_TRUE(r->contains("result"));
  EXPECT_EQ(error_of(app->call(4, "wir.clearConsole", json{{"pageHandle", "pg-7"}})),
            err("page_not_found", "page pg-7 not found; refresh snapshot"));
}

TEST_F(WirMethods, SnapshotHidesDeviceIdentityFromAgents) {
  server.state().set_mcp_policy({true, false, true, false});
  auto app = client("app");
  auto agent = client("mcp");
  auto mine = app->call(2, "wir.snapshot");
  ASSERT_TRUE(mine && mine->contains("result"));
  EXPECT_EQ((*mine)["result"]["inspectionEnabled"], true);
  EXPECT_EQ((*mine)["result"]["devices"][0]["udid"], "U1");
  auto theirs = agent->call(2, "wir.snapshot");
  ASSERT_TRUE(theirs && theirs->contains("result")) << error_of(theirs);
  EXPECT_FALSE((*theirs)["result"]["devices"][0].contains("udid"));
  // Masking off: the page URL stays as it is.
  EXPECT_EQ((*theirs)["result"]["devices"][0]["apps"][0]["pages"][0]["url"], "https://a.test/?token=abcdefghijklmnopq");
  server.state().set_mcp_policy({true, true, true, false});
  auto masked = agent->call(3, "wir.snapshot");
  EXPECT_EQ((*masked)["result"]["devices"][0]["apps"][0]["pages"][0]["url"].get<std::string>().find("abcdefghijklmnopq"),
            std::string::npos);
}

TEST_F(WirMethods, SetPolicyRaisesGenerationAndClearsOnOff) {
  auto app = client("app");
  AppState& st = server.state();
  const auto g = st.inspection_generation.load();
  EXPECT_EQ(app->call(2, "wir.setPolicy", json{{"inspectionEnabled", true}})->at("result"), json::object());
  EXPECT_EQ(st.inspection_generation.load(), g);  // the same value again changes nothing
  app->call(3, "wir.setPolicy", json{{"inspectionEnabled", false}});
  EXPECT_EQ(st.inspection_generation.load(), g + 1);
  EXPECT_FALSE(st.inspection_enabled.load());
  EXPECT_EQ(st.registry.lock()->generation, g + 1);
  auto snap = app->call(4, "wir.snapshot");
  EXPECT_EQ((*snap)["result"], json({{"devices", json::array()}, {"inspectionEnabled", false}}));
  app->call(5, "wir.setPolicy", json{{"inspectionEnabled", true}});
  EXPECT_EQ(st.registry.lock()->generation, g + 2);
  EXPECT_EQ(error_of(app->call(6, "wir.setPolicy", json{{"inspectionEnabled", "yes"}}))["code"], "bad_params");
}

}  // namespace
}  // namespace kelvo::ipc
