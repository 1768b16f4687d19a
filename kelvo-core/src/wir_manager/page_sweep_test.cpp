// The page sweep's lines, and both background loops running until the shutdown.
#include "wir_manager/page_sweep.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <boost/asio/strand.hpp>

#include "async/test_support.h"
#include "wir_manager/console_batcher.h"
#include "wir_manager/test_bridge.h"

namespace kelvo::wir_manager {
namespace {

using testing::bridge_of;

using namespace std::chrono_literals;

// Device "U1" with pages pg-1 and pg-2 of one application.
void two_pages(AppState& state, wir_state::Instant at) {
  auto reg = state.registry.lock();
  reg->upsert_device("U1", 3, std::nullopt);
  reg->apply_listing("U1", 1, reg->generation, {"PID:1", "b", std::nullopt, false},
                     {{1, std::nullopt, "https://a/", "WIRTypeWebPage"}, {2, std::nullopt, "https://b/", "WIRTypeWebPage"}},
                     at);
}

TEST(PageSweep, AnnouncesPagesOrphanedForFiveMinutesOldestFirst) {
  auto state = AppState::create();
  const wir_state::Instant t0 = wir_state::Instant{} + 1h;
  two_pages(*state, t0);
  {
    auto reg = state->registry.lock();
    reg->app_disconnected("U1", "PID:1", 1, t0);
    reg->page_mut("pg-1")->state.since = t0 + 5s;
  }
  EXPECT_TRUE(sweep_pages(*state, t0 + 299s).empty());
  EXPECT_EQ(sweep_pages(*state, t0 + 305s),
            (std::vector<std::string>{R"({"method":"wir.pageStateChanged","params":{"pageHandle":"pg-2","state":"gone"}})",
                                      R"({"method":"wir.pageStateChanged","params":{"pageHandle":"pg-1","state":"gone"}})"}));
  EXPECT_TRUE(sweep_pages(*state, t0 + 900s).empty()) << "a gone page is announced once";
}

TEST(BridgeLoops, PublishUntilShutdown) {
  auto state = AppState::create();
  const wir_state::Instant now = std::chrono::steady_clock::now();
  two_pages(*state, now);
  {
    auto reg = state->registry.lock();
    reg->page_mut("pg-1")->attached = true;
    reg->page_mut("pg-1")->console.push("log", "hello", 1, "https://a/", 0, std::nullopt, std::nullopt);
    // Orphaned long enough ago: the sweep's first tick, due at once, announces it.
    reg->page_mut("pg-2")->state = wir_state::PageState::orphaned(now - 301s);
  }
  auto console = state->console_bus.subscribe();
  auto events = state->event_bus.subscribe();
  async::asio::io_context io;
  async::asio::co_spawn(async::asio::make_strand(io), run_batcher(bridge_of(state)), async::asio::detached);
  async::asio::co_spawn(async::asio::make_strand(io), run_sweep(bridge_of(state)), async::asio::detached);
  std::optional<std::string> batch, gone;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((!batch || !gone) && std::chrono::steady_clock::now() < deadline) {
    io.run_for(10ms);
    if (auto r = console.try_recv(); r.value) batch = r.value;
    if (auto r = events.try_recv(); r.value) gone = r.value;
  }
  ASSERT_TRUE(batch);
  ASSERT_TRUE(gone);
  EXPECT_EQ(nlohmann::json::parse(*batch)["params"]["messages"][0]["text"], "hello");
  EXPECT_EQ(nlohmann::json::parse(*gone)["params"]["pageHandle"], "pg-2");
  state->shutdown_token.cancel();
  io.run_for(10s);
  EXPECT_TRUE(io.stopped()) << "both loops end at the cancellation";
}

}  // namespace
}  // namespace kelvo::wir_manager
