// The assembled service publishes console batches: consoles filled in the registry reach an
// app client on the socket as "wir.consoleBatch" lines, with a gap for what was lost, and
// never an agent's connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <boost/asio/use_future.hpp>

#include "core/run_core.h"
#include "ipc/test_client.h"
#include "async/runtime.h"

namespace kelvo::core {
namespace {

using namespace std::chrono_literals;
using ipc::testing::LineClient;
using nlohmann::json;

class ServiceConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELVO_WIR_DISABLE_IO_THREAD", "1", 1);  // no multiplexer here: the registry is filled by hand
    char tmpl[] = "/tmp/kelvo-core-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    CoreOptions opts;
    opts.state_dir = dir_;
    opts.socket = dir_ / "core.sock";
    opts.proxy_port = 0;
    opts.config_port = 0;
    rt_.start();
    auto started = async::asio::co_spawn(rt_.executor(), run_core(opts), async::asio::use_future).get();
    ASSERT_TRUE(started) << started.error();
    handles_ = std::move(*started);
  }

  void TearDown() override {
    if (handles_) {
      handles_->state->shutdown_token.cancel();
      handles_->wir->stop_and_join();
    }
    rt_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  AppState& state() { return *handles_->state; }

  std::unique_ptr<LineClient> client(const char* kind) {
    auto c = std::make_unique<LineClient>(handles_->socket_path);
    auto r = c->call(1, "hello", json{{"protocolVersion", 1}, {"clientKind", kind}});
    EXPECT_TRUE(r && r->contains("result")) << kind;
    return c;
  }

  async::Runtime rt_{2};
  std::filesystem::path dir_;
  std::optional<CoreHandles> handles_;
};

TEST_F(ServiceConsole, BatchesReachAppClientsOnly) {
  auto app = client("app");
  auto agent = client("mcp");
  ASSERT_TRUE(app->call(2, "mcp.setPolicy", json{{"enabled", true}, {"maskCredentials", false},
                                                 {"allowConsoleRead", true}, {"allowEval", false}}));
  ASSERT_TRUE(app->call(3, "wir.setPolicy", json{{"inspectionEnabled", true}}));
  auto log = [this](int n, bool attached) {
    auto reg = state().registry.lock();
    wir_state::PageEntry* p = reg->page_mut("pg-1");
    p->attached = attached;
    for (int i = 0; i < n; ++i) p->console.push("log", "m" + std::to_string(i), 1, "https://a/", 0, std::nullopt, 3);
  };
  {
    auto reg = state().registry.lock();
    reg->upsert_device("U1", 1, "Phone");
    reg->apply_listing("U1", 1, reg->generation, {"PID:1", "com.apple.mobilesafari", "Safari", false},
                       {{1, "Title", "https://a/", "WIRTypeWebPage"}}, std::chrono::steady_clock::now());
  }
  log(3, true);
  auto first = app->notification("wir.consoleBatch", 10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("params").at("pageHandle"), "pg-1");
  EXPECT_TRUE(first->at("params").at("gapBefore").is_null());
  ASSERT_EQ(first->at("params").at("messages").size(), 3u);
  EXPECT_EQ(first->at("params").at("messages")[2]["text"], "m2");

  // Detached while 1200 more arrive: the buffer keeps seq 204..1203, and 200 were never sent.
  log(1200, false);
  log(0, true);
  auto gap = app->notification("wir.consoleBatch", 10s);
  auto rest = app->notification("wir.consoleBatch", 10s);
  ASSERT_TRUE(gap && rest);
  EXPECT_EQ(gap->at("params").at("gapBefore"), (json{{"droppedCount", 200}}));
  EXPECT_EQ(gap->at("params").at("messages")[0]["seq"], 204);
  EXPECT_EQ(gap->at("params").at("messages").size(), 500u);
  EXPECT_TRUE(rest->at("params").at("gapBefore").is_null());
  EXPECT_EQ(rest->at("params").at("messages").back()["seq"], 1203);

  // The agent's connection carries replies only.
  auto snap = agent->call(4, "wir.snapshot");
  ASSERT_TRUE(snap && snap->contains("result"));
  EXPECT_FALSE(agent->read_line(300ms)) << "nothing but the reply";
}

}  // namespace
}  // namespace kelvo::core
