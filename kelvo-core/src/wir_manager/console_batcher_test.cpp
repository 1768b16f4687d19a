// The console batcher: planning by cursor, gaps, the count and size cuts, the encoded-line
// halving, and the tick's generation rule.
#include "wir_manager/console_batcher.h"

#include <gtest/gtest.h>

#include "wir_manager/test_time.h"

#include <nlohmann/json.hpp>

#include "state/app_state.h"
#include "wir_state/registry.h"

namespace kelvo::wir_manager {
namespace {

using namespace std::chrono_literals;


// One device "U1" with one Safari page "pg-1", attached and live.
class BatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r.upsert_device("U1", 3, "iPhone");
    r.apply_listing("U1", 1, r.generation, {"PID:1", "com.apple.mobilesafari", "Safari", false},
                    {{1, std::nullopt, "https://a/", "WIRTypeWebPage"}}, t0);
    page().attached = true;
  }

  wir_state::PageEntry& page() { return *r.page_mut("pg-1"); }

  void log(std::size_t n, std::size_t text_bytes = 1) {
    for (std::size_t i = 0; i < n; ++i)
      page().console.push("log", std::string(text_bytes, 'x'), 1700000000000, "https://a/", 0, std::nullopt, 1);
  }

  std::vector<BatchPlan> plan() { return plan_batches(r.devices, cursors); }

  wir_state::Registry r;
  BatchCursors cursors;
};

std::vector<std::size_t> sizes(const std::vector<BatchPlan>& plans) {
  std::vector<std::size_t> out;
  for (const auto& p : plans) out.push_back(p.entries.size());
  return out;
}

TEST_F(BatcherTest, CutsByCountAndCarriesTheGapOnTheFirstBatchOnly) {
  struct Case {
    std::size_t logged;
    std::uint64_t cursor;
    std::uint64_t first_seq;
    bool gap;
    std::uint64_t dropped;
  };
  // 1014 logged leave seq 15..1014 in the 1000-entry buffer.
  const Case cases[] = {{1000, 0, 1, false, 0}, {1014, 10, 15, true, 4}, {1014, 14, 15, false, 0}};
  for (const Case& c : cases) {
    r = wir_state::Registry{};
    SetUp();
    log(c.logged);
    cursors = {{"pg-1", c.cursor}};
    auto plans = plan();
    ASSERT_EQ(sizes(plans), (std::vector<std::size_t>{500, 500})) << c.logged << "/" << c.cursor;
    EXPECT_EQ(plans[0].entries.front().seq, c.first_seq);
    EXPECT_EQ(plans[0].gap_before, c.gap);
    EXPECT_EQ(plans[0].dropped_count, c.dropped);
    EXPECT_FALSE(plans[1].gap_before);
    EXPECT_EQ(plans[1].entries.front().seq, plans[0].entries.back().seq + 1);
    EXPECT_EQ(cursors["pg-1"], c.logged);
    EXPECT_TRUE(plan().empty()) << "nothing new after the cursor";
  }
}

TEST_F(BatcherTest, CutsByEstimatedSize) {
  // Each costs 65536 + 2048 + 2048 + 64 = 69696: three fit in 262144, a fourth does not.
  for (int i = 0; i < 7; ++i)
    page().console.push("log", std::string(65536, 'x'), 1, std::string(2048, 'u'), 0, std::string(2048, 's'), 1);
  ASSERT_EQ(page().console.entries().front().cost(), 69696u);
  EXPECT_EQ(sizes(plan()), (std::vector<std::size_t>{3, 3, 1}));
}

TEST_F(BatcherTest, OnlyAttachedLivePagesAndTheirCursorsWait) {
  log(5);
  page().attached = false;
  EXPECT_TRUE(plan().empty());
  page().attached = true;
  page().state = wir_state::PageState::orphaned(t0);
  EXPECT_TRUE(plan().empty());
  page().state = wir_state::PageState::gone();
  EXPECT_TRUE(plan().empty());
  EXPECT_FALSE(cursors.contains("pg-1"));

  page().state = wir_state::PageState::live();
  ASSERT_EQ(sizes(plan()), std::vector<std::size_t>{5});
  // Cleared after being published: the next entries follow without a gap.
  page().console.clear();
  log(2);
  auto plans = plan();
  ASSERT_EQ(sizes(plans), std::vector<std::size_t>{2});
  EXPECT_FALSE(plans[0].gap_before);
  // Cleared before being published (here while detached): the loss is counted.
  log(3);
  page().attached = false;
  EXPECT_TRUE(plan().empty());
  page().console.clear();
  log(1);
  page().attached = true;
  plans = plan();
  ASSERT_EQ(sizes(plans), std::vector<std::size_t>{1});
  EXPECT_TRUE(plans[0].gap_before);
  EXPECT_EQ(plans[0].dropped_count, 3u);
  EXPECT_EQ(plans[0].entries[0].seq, 11u);
  // A cleared buffer with nothing new gives nothing.
  page().console.clear();
  EXPECT_TRUE(plan().empty());
}

TEST_F(BatcherTest, TakenOverConsoleIsPublishedAgainUnderTheNewHandle) {
  log(1005);  // seq 6..1005 held
  EXPECT_EQ(sizes(plan()), (std::vector<std::size_t>{500, 500}));
  // The connection ends and the page comes back under a new inspector identity.
  r.remove_device("U1", 1, t0);
  r.upsert_device("U1", 3, std::nullopt);
  auto delta = r.apply_listing("U1", 2, r.generation, {"PID:2", "com.apple.mobilesafari", "Safari", false},
                               {{9, std::nullopt, "https://a/", "WIRTypeWebPage"}}, t0);
  ASSERT_EQ(delta.added, std::vector<std::string>{"pg-2"});
  r.page_mut("pg-2")->attached = true;
  auto plans = plan();
  ASSERT_EQ(sizes(plans), (std::vector<std::size_t>{500, 500}));
  EXPECT_EQ(plans[0].handle, "pg-2");
  EXPECT_TRUE(plans[0].gap_before);
  EXPECT_EQ(plans[0].dropped_count, 5u);
  EXPECT_EQ(plans[0].entries.front().seq, 6u);
}

TEST(ConsoleBatchLine, KeysAndEntryForm) {
  wir_state::ConsoleBuffer b;
  b.push("warn", "hi \"x\"", 1700000000123, "https://a/", 2, std::nullopt, std::nullopt);
  b.push_navigation("https://b/", 3, 1700000000124);
  std::vector<wir_state::ConsoleEntry> entries(b.entries().begin(), b.entries().end());
  EXPECT_EQ(serialize_console_batch("pg-7", true, 4, std::span(entries).first(1)),
            R"({"method":"wir.consoleBatch","params":{"gapBefore":{"droppedCount":4},"messages":[)"
            R"({"kind":"message","level":"warn","line":null,"navGen":2,"pageUrlAtCapture":"https://a/",)"
            R"("receivedAt":"2023-11-14T22:13:20.123Z","seq":1,"sourceUrl":null,"text":"hi \"x\"",)"
            R"("textTruncated":false}],"pageHandle":"pg-7"}})");
  auto j = nlohmann::json::parse(serialize_console_batch("pg-7", false, 9, entries));
  EXPECT_TRUE(j["params"]["gapBefore"].is_null());
  EXPECT_EQ(j["params"]["messages"][1]["kind"], "navigation");
  EXPECT_FALSE(j["params"]["messages"][1].contains("level"));
}

TEST(ConsoleBatchLine, HalvesLongLinesAndSendsAnOversizeEntryAlone) {
  wir_state::ConsoleBuffer b;
  for (int i = 0; i < 500; ++i) b.push("log", std::string(520, 'x'), 1, "https://a/", 0, std::nullopt, std::nullopt);
  std::vector<wir_state::ConsoleEntry> entries(b.entries().begin(), b.entries().end());
  ASSERT_GT(serialize_console_batch("pg-1", true, 2, entries).size(), 280000u);
  auto lines = split_batch_to_encoded_cap("pg-1", true, 2, entries);
  ASSERT_EQ(lines.size(), 2u);
  auto first = nlohmann::json::parse(lines[0]);
  auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(first["params"]["messages"].size(), 250u);
  EXPECT_EQ(first["params"]["gapBefore"]["droppedCount"], 2);
  EXPECT_EQ(second["params"]["messages"].size(), 250u);
  EXPECT_TRUE(second["params"]["gapBefore"].is_null());
  EXPECT_EQ(second["params"]["messages"][0]["seq"], 251);
  for (const auto& l : lines) EXPECT_LE(l.size(), kBatchBytesMax);

  // Control characters escape to six bytes: one entry alone makes a 390 KiB line.
  wir_state::ConsoleBuffer big;
  big.push("log", std::string(65536, '\x01'), 1, "https://a/", 0, std::nullopt, std::nullopt);
  std::vector<wir_state::ConsoleEntry> one(big.entries().begin(), big.entries().end());
  lines = split_batch_to_encoded_cap("pg-1", false, 0, one);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GT(lines[0].size(), kBatchBytesMax);
}

TEST(BatcherTick, ForgetsCursorsWhenTheGenerationMoves) {
  auto state = AppState::create();
  Batcher batcher;
  auto tick = [&] {
    std::vector<std::string> lines;
    batcher.tick(*state, [&](std::string l) { lines.push_back(std::move(l)); });
    return lines;
  };
  {
    auto reg = state->registry.lock();
    reg->upsert_device("U1", 3, std::nullopt);
    reg->apply_listing("U1", 1, reg->generation, {"PID:1", "b", std::nullopt, false},
                       {{1, std::nullopt, "https://a/", "WIRTypeWebPage"}}, t0);
    wir_state::PageEntry* p = reg->page_mut("pg-1");
    p->attached = true;
    for (int i = 0; i < 1003; ++i) p->console.push("log", "m", 1, "https://a/", 0, std::nullopt, std::nullopt);
  }
  auto lines = tick();
  ASSERT_EQ(lines.size(), 2u);  // seq 4..1003 in two batches, after a gap of 3
  EXPECT_EQ(nlohmann::json::parse(lines[0])["params"]["gapBefore"]["droppedCount"], 3);
  EXPECT_TRUE(tick().empty());
  state->inspection_generation.fetch_add(1);
  lines = tick();
  ASSERT_EQ(lines.size(), 2u) << "published again from the oldest held entry";
  EXPECT_EQ(nlohmann::json::parse(lines[0])["params"]["messages"][0]["seq"], 4);
  EXPECT_TRUE(tick().empty());
}

}  // namespace
}  // namespace kelvo::wir_manager
