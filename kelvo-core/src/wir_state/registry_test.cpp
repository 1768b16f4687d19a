#include "wir_state/registry.h"

#include <gtest/gtest.h>

#include "wir_state/shared.h"

namespace kelvo::wir_state {
namespace {

using namespace std::chrono_literals;
using Handles = std::vector<std::string>;

const Instant t0 = Instant{} + 1h;

wir::WirPage web(std::uint64_t id, std::optional<std::string> url, std::optional<std::string> title = std::nullopt) {
  return {id, std::move(title), std::move(url), "WIRTypeWebPage"};
}

wir::WirApp safari(std::string app_id = "PID:1") {
  return {std::move(app_id), "com.apple.mobilesafari", "Safari", false};
}

class RegistryTest : public ::testing::Test {
 protected:
  // A connected device "U1" at connection generation `conn`.
  void SetUp() override { r.upsert_device("U1", 3, "iPhone"); }

  ListingDelta list(std::vector<wir::WirPage> pages, std::uint64_t conn = 1, wir::WirApp app = safari(),
                    Instant now = t0) {
    return r.apply_listing("U1", conn, r.generation, app, pages, now);
  }

  Registry r;
};

TEST_F(RegistryTest, IdentifiersStartAtOneAndAreNeverReused) {
  EXPECT_EQ(r.devices[0].device_id, "dev-1");
  EXPECT_EQ(list({web(1, "https://a/")}).added, Handles{"pg-1"});
  r.upsert_device("U2", 4, std::nullopt);
  EXPECT_EQ(r.device_mut("U2")->device_id, "dev-2");
  r.drop_device("U1");
  EXPECT_EQ(r.devices.size(), 1u);
  EXPECT_EQ(r.upsert_device("U1", 5, std::nullopt).device_id, "dev-1") << "a returning device keeps its identifier";
  EXPECT_TRUE(r.device_mut("U1")->apps.empty());
  r.clear_all();
  DeviceEntry& again = r.upsert_device("U1", 5, std::nullopt);
  EXPECT_EQ(again.device_id, "dev-3");
  EXPECT_EQ(list({web(1, "https://a/")}, again.conn_gen).added, Handles{"pg-2"});
}

TEST_F(RegistryTest, UpsertKnownDeviceKeepsNameAndRaisesGeneration) {
  DeviceEntry& d = r.upsert_device("U1", 9, std::nullopt);
  EXPECT_EQ(d.name, "iPhone");
  EXPECT_EQ(d.conn_gen, 2u);
  EXPECT_EQ(d.usbmux_id, 9u);
  EXPECT_EQ(r.device_conn_gen("U1"), 2u);
  EXPECT_FALSE(r.device_conn_gen("nope"));
  r.upsert_device("U1", 9, "Renamed");
  EXPECT_EQ(r.device_mut("U1")->name, "Renamed");
}

// The end of a connection from before a re-plug must never match the connection after it,
// however often the device left the registry in between.
TEST_F(RegistryTest, ConnectionGenerationsNeverRepeatForAUdid) {
  EXPECT_EQ(r.device_conn_gen("U1"), 1u);
  r.drop_device("U1");
  EXPECT_EQ(r.upsert_device("U1", 4, std::nullopt).conn_gen, 2u) << "after an unplug";
  r.clear_all();
  EXPECT_EQ(r.upsert_device("U1", 5, std::nullopt).conn_gen, 3u) << "after inspection was off";
  EXPECT_EQ(r.upsert_device("U1", 5, std::nullopt).conn_gen, 4u);
  EXPECT_EQ(r.upsert_device("U2", 6, std::nullopt).conn_gen, 1u) << "each udid counts on its own";
}

TEST_F(RegistryTest, StaleListingsChangeNothing) {
  list({web(1, "https://a/")});
  r.generation = 2;
  auto app = safari();
  app.name = "Other";
  EXPECT_TRUE(r.apply_listing("U1", 1, 1, app, {web(2, "https://b/")}, t0).empty());
  r.upsert_device("U1", 3, std::nullopt);  // conn_gen 2
  EXPECT_TRUE(r.apply_listing("U1", 1, 2, app, {web(2, "https://b/")}, t0).empty());
  EXPECT_TRUE(r.apply_listing("nobody", 1, 2, app, {}, t0).empty());
  ASSERT_EQ(r.devices[0].apps.size(), 1u);
  EXPECT_EQ(r.devices[0].apps[0].name, "Safari");
  EXPECT_EQ(r.devices[0].apps[0].pages.size(), 1u);
}

TEST_F(RegistryTest, ListedPagesAreTakenInPageIdOrderAndOnlyWebPages) {
  auto other = web(4, "https://x/");
  other.page_type = "WIRTypeJavaScript";
  auto d = list({web(9, "https://c/"), web(2, "https://a/"), other, web(5, "https://b/")});
  EXPECT_EQ(d.added, (Handles{"pg-1", "pg-2", "pg-3"}));
  EXPECT_EQ(r.page_mut("pg-1")->page_id, 2u);
  EXPECT_EQ(r.page_mut("pg-3")->page_id, 9u);

  // A listing without web pages orphans them all and still updates the application.
  auto renamed = safari();
  renamed.name = "Safari 2";
  renamed.bundle_id.reset();
  auto e = list({other}, 1, renamed);
  EXPECT_EQ(e.orphaned, (Handles{"pg-1", "pg-2", "pg-3"}));
  EXPECT_EQ(r.devices[0].apps[0].name, "Safari 2");
  EXPECT_EQ(r.devices[0].apps[0].bundle_id, "");
}

TEST_F(RegistryTest, PageLeavesAndReturnsWithItsHandleAndConsole) {
  list({web(1, "https://a/"), web(2, "https://b/")});
  r.page_mut("pg-2")->console.push("log", "kept", 1, "https://b/", 0, std::nullopt, std::nullopt);
  r.page_mut("pg-2")->attached = true;
  EXPECT_EQ(list({web(1, "https://a/")}).orphaned, Handles{"pg-2"});
  EXPECT_TRUE(r.page_mut("pg-2")->state.is_orphaned());
  EXPECT_FALSE(r.page_mut("pg-2")->attached);
  auto back = list({web(1, "https://a/"), web(2, "https://b2/")});
  EXPECT_EQ(back.revived, Handles{"pg-2"});
  EXPECT_TRUE(back.changed.empty()) << "a revived page is not also reported changed";
  EXPECT_EQ(r.page_mut("pg-2")->console.entries().size(), 1u);
  EXPECT_EQ(r.page_mut("pg-2")->url, "https://b2/");
}

TEST_F(RegistryTest, UnchangedListingGivesEmptyDeltaAndChangesAreReported) {
  list({web(1, "https://a/", "A")});
  EXPECT_TRUE(list({web(1, "https://a/", "A")}).empty());
  EXPECT_EQ(list({web(1, "https://a/", "B")}).changed, Handles{"pg-1"});
  EXPECT_EQ(list({web(1, std::nullopt, "B")}).changed, Handles{"pg-1"});
  // Titles and URLs are cut to 2048 bytes.
  list({web(1, std::string(3000, 'u'), std::string(3000, 't'))});
  EXPECT_EQ(r.page_mut("pg-1")->url->size(), 2048u);
  EXPECT_EQ(r.page_mut("pg-1")->title->size(), 2048u);
}

TEST_F(RegistryTest, TakeoverAfterReconnectMovesTheConsole) {
  list({web(1, "https://a/")});
  for (int i = 0; i < 3; ++i) r.page_mut("pg-1")->console.push("log", "m", 1, "https://a/", 0, std::nullopt, std::nullopt);
  r.remove_device("U1", 1, t0);
  EXPECT_TRUE(r.page_mut("pg-1")->state.is_orphaned());
  r.upsert_device("U1", 3, std::nullopt);  // conn_gen 2: the old page cannot be revived
  auto d = list({web(7, "https://a/")}, 2, safari("PID:2"));
  EXPECT_EQ(d.added, Handles{"pg-2"});
  EXPECT_EQ(d.superseded, Handles{"pg-1"});
  PageEntry* old_page = r.page_mut("pg-1");
  EXPECT_TRUE(old_page->state.is_gone());
  EXPECT_TRUE(old_page->superseded);
  EXPECT_TRUE(old_page->console.entries().empty());
  const ConsoleBuffer& moved = r.page_mut("pg-2")->console;
  EXPECT_EQ(moved.entries().size(), 3u);
  EXPECT_EQ(moved.last_seq(), 3u);
  ASSERT_EQ(r.gone_pages.size(), 1u);
  EXPECT_EQ(r.gone_pages.front(), (std::pair<std::string, std::string>{"U1", "pg-1"}));
}

TEST_F(RegistryTest, TakeoverPicksSmallestPageIdAndNeedsAUrl) {
  list({web(5, "https://a/"), web(3, "https://a/"), web(4, std::nullopt)});  // pg-1: id 3, pg-2: id 5, pg-3: id 4
  r.remove_device("U1", 1, t0);
  r.upsert_device("U1", 3, std::nullopt);
  auto d = list({web(10, "https://a/"), web(11, std::nullopt)}, 2);
  EXPECT_EQ(d.superseded, Handles{"pg-1"});
  EXPECT_EQ(d.added, (Handles{"pg-4", "pg-5"}));
  EXPECT_TRUE(r.page_mut("pg-3")->state.is_orphaned()) << "a page without a URL takes nothing over";
  // Another bundle never takes over.
  auto other = safari("PID:3");
  other.bundle_id = "com.example.app";
  EXPECT_TRUE(list({web(12, "https://a/")}, 2, other).superseded.empty());
}

TEST_F(RegistryTest, PendingNavigationResolvesOnAnotherUrl) {
  list({web(1, "https://a/")});
  PageEntry* p = r.page_mut("pg-1");
  p->nav_pending = true;
  p->pre_nav_url = p->url;
  p->nav_gen = 1;
  EXPECT_TRUE(list({web(1, "https://a/")}).navigated.empty());
  EXPECT_TRUE(r.page_mut("pg-1")->nav_pending);
  auto d = list({web(1, "https://b/")});
  EXPECT_EQ(d.navigated, Handles{"pg-1"});
  EXPECT_EQ(d.changed, Handles{"pg-1"});
  EXPECT_FALSE(r.page_mut("pg-1")->nav_pending);
  EXPECT_FALSE(r.page_mut("pg-1")->pre_nav_url);

  r.page_mut("pg-1")->nav_pending = true;
  r.page_mut("pg-1")->pre_nav_url = "https://b/";
  EXPECT_EQ(list({web(1, std::nullopt)}).navigated, Handles{"pg-1"}) << "no URL differs from a present one";
}

TEST_F(RegistryTest, AppDisconnectAndConnectionEndRespectGenerations) {
  list({web(1, "https://a/"), web(2, "https://b/")});
  EXPECT_TRUE(r.app_disconnected("U1", "PID:1", 2, t0).empty());
  EXPECT_TRUE(r.app_disconnected("U1", "PID:9", 1, t0).empty());
  EXPECT_EQ(r.app_disconnected("U1", "PID:1", 1, t0), (Handles{"pg-1", "pg-2"}));
  EXPECT_TRUE(r.app_disconnected("U1", "PID:1", 1, t0).empty()) << "already orphaned";

  list({web(1, "https://a/")});  // revives pg-1
  r.remove_device("U1", 7, t0);
  EXPECT_TRUE(r.page_mut("pg-1")->state.is_live());
  r.remove_device("U1", 1, t0);
  EXPECT_TRUE(r.page_mut("pg-1")->state.is_orphaned());
  EXPECT_EQ(r.devices.size(), 1u);
}

TEST_F(RegistryTest, SweepAfterThreeHundredSeconds) {
  list({web(1, "https://a/"), web(2, "https://b/")});
  r.app_disconnected("U1", "PID:1", 1, t0 + 10s);  // both orphaned at t0 + 10 s
  r.page_mut("pg-1")->state.since = t0 + 20s;    // pg-2 orphaned first
  EXPECT_TRUE(r.sweep(t0 + 10s + 299s).empty());
  EXPECT_EQ(r.sweep(t0 + 320s), (Handles{"pg-2", "pg-1"}));
  EXPECT_TRUE(r.page_mut("pg-1")->state.is_gone());
  EXPECT_FALSE(r.page_mut("pg-1")->superseded);
  EXPECT_EQ(r.gone_pages.size(), 2u);
  EXPECT_TRUE(r.sweep(t0 + 1000s).empty());
}

TEST_F(RegistryTest, TwentyFirstGonePageDeletesTheOldest) {
  std::vector<wir::WirPage> pages;
  for (std::uint64_t i = 1; i <= 21; ++i) pages.push_back(web(i, "https://p/" + std::to_string(i)));
  list(pages);
  for (std::uint64_t i = 1; i <= 21; ++i) r.page_mut("pg-" + std::to_string(i))->state = PageState::orphaned(t0 + std::chrono::seconds(i));
  auto swept = r.sweep(t0 + 1h);
  ASSERT_EQ(swept.size(), 21u);
  EXPECT_EQ(r.gone_pages.size(), 20u);
  EXPECT_EQ(r.page_mut("pg-1"), nullptr);
  EXPECT_NE(r.page_mut("pg-2"), nullptr);
  EXPECT_EQ(r.snapshot(false)["devices"][0]["apps"][0]["pages"].size(), 20u);

  r.drop_device("U1");
  EXPECT_TRUE(r.gone_pages.empty());
}

TEST_F(RegistryTest, SnapshotGoldens) {
  r.devices[0].state = DeviceState::error("pair_failed");
  list({web(1, "https://a/?t=1", "A"), web(2, std::nullopt)});
  r.page_mut("pg-1")->console.push("log", "x", 1, "", 0, std::nullopt, std::nullopt);
  r.page_mut("pg-1")->console.push("log", "y", 1, "", 0, std::nullopt, std::nullopt);
  r.page_mut("pg-1")->console.clear();
  r.app_disconnected("U1", "PID:1", 1, t0);
  r.page_mut("pg-1")->state = PageState::gone();
  r.upsert_device("U2", 4, std::nullopt);
  r.device_mut("U2")->state = DeviceState::pairing();

  EXPECT_EQ(r.snapshot(false).dump(),
            R"({"devices":[{"apps":[{"bundleId":"com.apple.mobilesafari","name":"Safari","pages":[)"
            R"({"lastSeq":2,"navGen":0,"pageHandle":"pg-1","state":"gone","title":"A","url":"https://a/?t=1"},)"
            R"({"lastSeq":0,"navGen":0,"pageHandle":"pg-2","state":"unavailable","title":null,"url":null}]}],)"
            R"("connection":"usb","deviceId":"dev-1","errorKind":"pair_failed","name":"iPhone","state":"error","udid":"U1"},)"
            R"({"apps":[],"connection":"usb","deviceId":"dev-2","errorKind":null,"name":null,"state":"pairing","udid":"U2"}]})");
  EXPECT_EQ(r.snapshot(true).dump(),
            R"({"devices":[{"apps":[{"bundleId":"com.apple.mobilesafari","pages":[)"
            R"({"lastSeq":2,"navGen":0,"pageHandle":"pg-1","state":"gone","title":"A","url":"https://a/?t=1"},)"
            R"({"lastSeq":0,"navGen":0,"pageHandle":"pg-2","state":"unavailable","title":null,"url":null}]}],)"
            R"("connection":"usb","deviceId":"dev-1","errorKind":"pair_failed","state":"error"},)"
            R"({"apps":[],"connection":"usb","deviceId":"dev-2","errorKind":null,"state":"pairing"}]})");
  EXPECT_EQ(Registry().snapshot(false).dump(), R"({"devices":[]})");
}

TEST_F(RegistryTest, CommandSenderOfThePagesDevice) {
  list({web(1, "https://a/")});
  EXPECT_EQ(r.device_cmd_tx_for_page("pg-1"), nullptr);
  async::asio::io_context io;
  r.devices[0].cmd_tx = make_device_cmd_channel(io.get_executor());
  EXPECT_EQ(r.device_cmd_tx_for_page("pg-1"), r.devices[0].cmd_tx);
  EXPECT_EQ(r.device_cmd_tx_for_page("pg-9"), nullptr);
  EXPECT_TRUE(r.device_cmd_tx_for_page("pg-1")->try_send(async::error_code{}, AttachCmd{"pg-1"}));
  r.devices[0].cmd_tx.reset();  // a channel must not outlive the io_context it belongs to
}

TEST(Shared, GuardReachesTheRegistry) {
  Shared shared;
  {
    auto g = shared.registry.lock();
    g->upsert_device("U", 1, std::nullopt);
  }
  EXPECT_EQ(shared.registry.lock()->devices.size(), 1u);
}

}  // namespace
}  // namespace kelvo::wir_state
