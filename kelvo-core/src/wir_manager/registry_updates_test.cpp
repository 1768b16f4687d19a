// What a device task writes into the registry, with the registry and times passed in.
#include "wir_manager/registry_updates.h"

#include <gtest/gtest.h>

#include "wir_manager/test_time.h"

#include "wir_state/console_budget.h"

namespace kelvo::wir_manager {
namespace {

using namespace std::chrono_literals;


TEST(AppFilter, SafariAndOtherVendorsButNotAppleOrProxies) {
  struct Case {
    std::optional<std::string> bundle;
    bool proxy;
    bool accepted;
  } cases[] = {
      {"com.apple.mobilesafari", false, true}, {"com.apple.Preferences", false, false},
      {"com.apple.", false, false},             {"com.apple", false, true},
      {"com.applex.tool", false, true},         {"com.example.shop", false, true},
      {"COM.APPLE.x", false, true},             {std::nullopt, false, false},
      {"com.example.shop", true, false},        {"com.apple.mobilesafari", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_accepted({"PID:1", c.bundle, std::nullopt, c.proxy}), c.accepted) << c.bundle.value_or("(none)");
}

class ConnRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg.upsert_device("U1", 1, std::nullopt);
    std::vector<wir::WirPage> pages;
    for (std::uint64_t i = 1; i <= 9; ++i) pages.push_back({i, std::nullopt, "https://p/" + std::to_string(i), "WIRTypeWebPage"});
    reg.apply_listing("U1", 1, 0, {"PID:1", "com.apple.mobilesafari", std::nullopt, false}, pages, t0);
  }
  bool event(const std::string& handle, wir::PageEvent e, std::uint64_t conn = 1, std::uint64_t at = 1000) {
    return apply_page_event(reg, "U1", conn, handle, e, at);
  }
  const wir_state::ConsoleBuffer& console(const std::string& handle) { return reg.page_mut(handle)->console; }

  wir_state::Registry reg;
};

TEST_F(ConnRegistryTest, MessagesNavigationsAndClearing) {
  EXPECT_FALSE(event("pg-1", wir::page_ev::ConsoleMessage{3, "careful", "https://s/app.js", 12}));
  ASSERT_EQ(console("pg-1").entries().size(), 1u);
  const wir_state::ConsoleEntry& m = console("pg-1").entries().back();
  EXPECT_EQ(m.level, "warn");
  EXPECT_EQ(m.text, "careful");
  EXPECT_EQ(m.source_url, "https://s/app.js");
  EXPECT_EQ(m.line, 12u);
  EXPECT_EQ(m.page_url_at_capture, "https://p/1");
  EXPECT_EQ(m.received_at, 1000u);

  // A main-frame navigation moves the page on, leaves a marker and changes the page list.
  EXPECT_TRUE(event("pg-1", wir::page_ev::FrameNavigated{"https://p/next"}));
  EXPECT_EQ(reg.page_mut("pg-1")->url, "https://p/next");
  EXPECT_EQ(reg.page_mut("pg-1")->nav_gen, 1u);
  EXPECT_TRUE(console("pg-1").entries().back().is_navigation());
  EXPECT_EQ(console("pg-1").entries().back().nav_gen, 1u);
  EXPECT_TRUE(event("pg-1", wir::page_ev::FrameNavigated{std::string(3000, 'u')}));
  EXPECT_EQ(reg.page_mut("pg-1")->url->size(), wir_state::Registry::kMaxTitleUrl);

  // The page clearing its console leaves the buffer alone; events of an old connection and
  // of unknown pages change nothing.
  EXPECT_FALSE(event("pg-1", wir::page_ev::MessagesCleared{}));
  EXPECT_EQ(console("pg-1").entries().size(), 3u);
  EXPECT_FALSE(event("pg-1", wir::page_ev::FrameNavigated{"https://old/"}, 2));
  EXPECT_EQ(console("pg-1").entries().size(), 3u);
  EXPECT_FALSE(event("pg-99", wir::page_ev::FrameNavigated{"https://x/"}));
  EXPECT_FALSE(event("pg-99", wir::page_ev::ConsoleMessage{1, "x", std::nullopt, std::nullopt}));
}

TEST_F(ConnRegistryTest, NavigationMarkersStayInsideTheGlobalBudget) {
  // Nine pages of full-length navigations: each console holds about 4 MB of markers.
  const std::string url(wir_state::Registry::kMaxTitleUrl, 'n');
  for (int p = 1; p <= 9; ++p)
    for (int i = 0; i < 1000; ++i) event("pg-" + std::to_string(p), wir::page_ev::FrameNavigated{url}, 1, 1000 + i);
  std::uint64_t total = 0;
  for (const auto& app : reg.devices[0].apps)
    for (const auto& page : app.pages) total += page.console.bytes();
  EXPECT_LE(total, wir_state::kGlobalBudget);
  EXPECT_GT(total, wir_state::kGlobalBudget / 2);

  // Markers of resolved navigations are held in too.
  reg.page_mut("pg-1")->console.clear();
  for (int i = 0; i < 1000; ++i) mark_navigations(reg, {"pg-1", "pg-2"}, 5000);
  total = 0;
  for (const auto& app : reg.devices[0].apps)
    for (const auto& page : app.pages) total += page.console.bytes();
  EXPECT_LE(total, wir_state::kGlobalBudget);
}

}  // namespace
}  // namespace kelvo::wir_manager
