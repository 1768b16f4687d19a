#include <gtest/gtest.h>

#include "wir_state/console_budget.h"
#include "wir_state/console_buffer.h"
#include "wir_state/console_text.h"

namespace kelvo::wir_state {
namespace {

TEST(TruncateAtBoundary, CutsOnlyBetweenCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
    bool cut;
  };
  Case cases[] = {
      {"abc", 3, "abc", false},  {"abcd", 3, "abc", true},
      {"", 0, "", false},        {"a", 0, "", true},
      {"\xC3\xA9", 1, "", true}, {"a\xC3\xA9", 2, "a", true},
      {"\xF0\x9F\x98\x80x", 3, "", true}, {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80", true},
  };
  for (const auto& c : cases) {
    auto r = truncate_at_boundary(c.text, c.max);
    EXPECT_EQ(r.text, c.expected) << c.text << " / " << c.max;
    EXPECT_EQ(r.cut, c.cut) << c.text << " / " << c.max;
  }
}

TEST(LevelRank, ExactWordsOnly) {
  EXPECT_EQ(level_rank("debug"), 0);
  EXPECT_EQ(level_rank("log"), 1);
  EXPECT_EQ(level_rank("info"), 2);
  EXPECT_EQ(level_rank("warn"), 3);
  EXPECT_EQ(level_rank("error"), 4);
  for (const char* w : {"Warn", "warning", "", "ERROR"}) EXPECT_FALSE(level_rank(w)) << w;
  EXPECT_EQ(level_word(3), "warn");
}

TEST(ConsoleBuffer, TextLimitAtCharacterBoundary) {
  ConsoleBuffer b;
  b.push("log", std::string(65536, 'a'), 1, "https://p/", 0, std::nullopt, std::nullopt);
  b.push("log", std::string(65537, 'a'), 1, "https://p/", 0, std::nullopt, std::nullopt);
  // A two-byte character straddles byte 65536.
  b.push("log", std::string(65535, 'a') + "\xC3\xA9", 1, "", 0, std::string(3000, 'u'), 7);
  const auto& e = b.entries();
  EXPECT_EQ(e[0].text.size(), 65536u);
  EXPECT_FALSE(e[0].text_truncated);
  EXPECT_EQ(e[1].text.size(), 65536u);
  EXPECT_TRUE(e[1].text_truncated);
  EXPECT_EQ(e[2].text, std::string(65535, 'a'));
  EXPECT_TRUE(e[2].text_truncated);
  EXPECT_EQ(e[2].source_url->size(), 2048u);
  EXPECT_EQ(e[2].line, 7u);
  EXPECT_EQ(b.bytes(), e[0].cost() + e[1].cost() + e[2].cost());
}

TEST(ConsoleBuffer, NavigationMarker) {
  ConsoleBuffer b;
  b.push_navigation(std::string(3000, 'u'), 4, 99);
  const auto& m = b.entries().front();
  EXPECT_TRUE(m.is_navigation());
  EXPECT_FALSE(m.level);
  EXPECT_EQ(m.text.size(), 3000u);
  EXPECT_FALSE(m.text_truncated);
  EXPECT_EQ(m.page_url_at_capture.size(), 2048u);
  EXPECT_EQ(m.nav_gen, 4u);
  EXPECT_EQ(m.received_at, 99u);
  EXPECT_EQ(m.seq, 1u);
}

TEST(ConsoleBuffer, CountLimitEvictsOldest) {
  ConsoleBuffer b;
  for (int i = 0; i < 1001; ++i) b.push("log", "x", 1, "", 0, std::nullopt, std::nullopt);
  EXPECT_EQ(b.entries().size(), 1000u);
  EXPECT_EQ(b.entries().front().seq, 2u);
  EXPECT_EQ(b.entries().back().seq, 1001u);
  EXPECT_EQ(b.bytes(), 1000u * 65);
}

TEST(ConsoleBuffer, ByteLimitHoldsSixtyMaximalEntries) {
  ConsoleBuffer b;
  auto push_max = [&] {
    b.push("log", std::string(65536, 't'), 1, std::string(2048, 'p'), 0, std::string(2048, 's'), std::nullopt);
  };
  for (int i = 0; i < 60; ++i) push_max();
  EXPECT_EQ(b.entries().size(), 60u);
  EXPECT_EQ(b.bytes(), 60u * 69696);
  push_max();
  EXPECT_EQ(b.entries().size(), 60u);
  EXPECT_EQ(b.entries().front().seq, 2u);
}

TEST(ConsoleBuffer, ClearKeepsNumbering) {
  ConsoleBuffer b;
  for (int i = 0; i < 5; ++i) b.push("log", "x", 1, "", 0, std::nullopt, std::nullopt);
  b.clear();
  EXPECT_TRUE(b.entries().empty());
  EXPECT_EQ(b.bytes(), 0u);
  EXPECT_EQ(b.last_seq(), 5u);
  b.push("log", "x", 1, "", 0, std::nullopt, std::nullopt);
  EXPECT_EQ(b.entries().front().seq, 6u);
}

std::vector<std::uint64_t> seqs(const ConsoleQuery& q) {
  std::vector<std::uint64_t> out;
  for (const auto* e : q.entries) out.push_back(e->seq);
  return out;
}

TEST(ConsoleBuffer, Queries) {
  ConsoleBuffer b;
  for (int i = 0; i < 10; ++i) b.push("log", "x", 1, "", 0, std::nullopt, std::nullopt);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> since;
    std::size_t limit;
    bool newest_first;
    std::vector<std::uint64_t> expected;
    bool truncated;
  };
  Case cases[] = {
      {"oldest first", std::nullopt, 3, false, {1, 2, 3}, true},
      {"newest first", std::nullopt, 3, true, {8, 9, 10}, true},
      {"since newest", 10, 5, false, {}, false},
      {"since", 7, 5, false, {8, 9, 10}, false},
      {"limit 0", std::nullopt, 0, false, {}, true},
      {"limit 0 nothing matching", 10, 0, false, {}, false},
      {"exact limit", 5, 5, true, {6, 7, 8, 9, 10}, false},
  };
  for (const auto& c : cases) {
    auto q = b.query(c.since, c.limit, c.newest_first, std::nullopt);
    EXPECT_EQ(seqs(q), c.expected) << c.name;
    EXPECT_EQ(q.truncated, c.truncated) << c.name;
  }
}

TEST(ConsoleBuffer, LevelFilter) {
  ConsoleBuffer b;
  for (const char* level : {"debug", "log", "info", "warn", "error", "verbose"})
    b.push(level, "x", 1, "", 0, std::nullopt, std::nullopt);
  b.push_navigation("https://n/", 1, 1);
  auto q = b.query(std::nullopt, 100, false, level_rank("warn"));
  EXPECT_EQ(seqs(q), (std::vector<std::uint64_t>{4, 5, 6, 7}));  // warn, error, unknown word, marker
  EXPECT_EQ(seqs(b.query(std::nullopt, 100, false, std::nullopt)).size(), 7u);
}

// Global budget -------------------------------------------------------------------------

// Fills a console to exactly `bytes` of cost with entries received at `at` (bytes % 65600
// must be 0 or at least 64).
void fill(ConsoleBuffer& c, std::uint64_t bytes, std::uint64_t at) {
  while (bytes > 0) {
    std::uint64_t cost = std::min<std::uint64_t>(bytes, 65600);
    c.push("log", std::string(cost - 64, 'x'), at, "", 0, std::nullopt, std::nullopt);
    bytes -= cost;
  }
}

std::vector<DeviceEntry> devices_with_pages(std::size_t n) {
  DeviceEntry d;
  AppEntry app;
  for (std::size_t i = 0; i < n; ++i) {
    PageEntry p;
    p.handle = "pg-" + std::to_string(i + 1);
    app.pages.push_back(std::move(p));
  }
  d.apps.push_back(std::move(app));
  std::vector<DeviceEntry> out;
  out.push_back(std::move(d));
  return out;
}

std::uint64_t total(const std::vector<DeviceEntry>& devices) {
  std::uint64_t t = 0;
  for (const auto& p : devices[0].apps[0].pages) t += p.console.bytes();
  return t;
}

TEST(GlobalBudget, ExactBudgetHoldsOneByteMoreClearsTheQuietestPage) {
  auto devices = devices_with_pages(9);
  auto& pages = devices[0].apps[0].pages;
  for (int i = 0; i < 7; ++i) fill(pages[i].console, ConsoleBuffer::kMaxBytes, 100 + i);
  fill(pages[7].console, ConsoleBuffer::kMaxBytes - 64, 50);  // quietest
  pages[8].console.push("log", "", 200, "", 0, std::nullopt, std::nullopt);  // 64 bytes
  ASSERT_EQ(total(devices), kGlobalBudget);
  enforce_global_budget(devices);
  EXPECT_EQ(total(devices), kGlobalBudget);

  pages[8].console.clear();
  pages[8].console.push("log", "y", 300, "", 0, std::nullopt, std::nullopt);  // 65 bytes: one over
  ASSERT_EQ(total(devices), kGlobalBudget + 1);
  enforce_global_budget(devices);
  EXPECT_TRUE(pages[7].console.entries().empty());
  EXPECT_EQ(total(devices), kGlobalBudget + 1 - (ConsoleBuffer::kMaxBytes - 64));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(pages[i].console.bytes(), ConsoleBuffer::kMaxBytes);
}

TEST(GlobalBudget, TieGoesToTheFirstPageAndEmptyConsolesAreNeverChosen) {
  auto devices = devices_with_pages(10);
  auto& pages = devices[0].apps[0].pages;
  // An empty console that once held many entries comes first in walk order.
  for (int i = 0; i < 50; ++i) pages[0].console.push("log", "x", 1, "", 0, std::nullopt, std::nullopt);
  pages[0].console.clear();
  fill(pages[1].console, ConsoleBuffer::kMaxBytes, 10);
  fill(pages[2].console, ConsoleBuffer::kMaxBytes, 10);
  for (int i = 3; i < 9; ++i) fill(pages[i].console, ConsoleBuffer::kMaxBytes, 20);
  pages[9].console.push("log", "", 30, "", 0, std::nullopt, std::nullopt);
  enforce_global_budget(devices);
  EXPECT_TRUE(pages[1].console.entries().empty());
  EXPECT_EQ(pages[2].console.bytes(), ConsoleBuffer::kMaxBytes);
  EXPECT_EQ(pages[0].console.last_seq(), 50u);
  EXPECT_EQ(pages[1].console.last_seq(), 64u) << "numbering survives the clearing";
}

}  // namespace
}  // namespace kelvo::wir_state
