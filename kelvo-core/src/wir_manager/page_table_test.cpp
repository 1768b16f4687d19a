// A connection's attachments and evaluations, with the registry and `now` passed in.
#include "wir_manager/page_table.h"

#include <gtest/gtest.h>

#include "wir_manager/test_time.h"

#include "wir/frame.h"

namespace kelvo::wir_manager {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace asio = async::asio;


async::awaitable<void> collect(async::Oneshot<wir_state::EvalReply>::Receiver rx,
                                std::shared_ptr<std::optional<std::optional<wir_state::EvalReply>>> got) {
  std::optional<wir_state::EvalReply> v = co_await rx.recv();
  *got = std::move(v);
}

// One waiting caller: what it was answered, read after the loop has run.
class Caller {
 public:
  explicit Caller(asio::io_context& io) : io_(io) {
    auto [tx, rx] = async::Oneshot<wir_state::EvalReply>::make();
    tx_.emplace(std::move(tx));
    asio::co_spawn(io, collect(std::move(rx), got_), asio::detached);
  }
  EvalReplyTx take() { return std::move(*tx_); }
  // "": not answered yet; "closed": dropped unanswered; a failure text; or the outcome.
  std::string answer() {
    io_.poll();
    io_.restart();
    if (!*got_) return "";
    if (!**got_) return "closed";
    if (auto* text = std::get_if<std::string>(&***got_)) return *text;
    const auto& o = std::get<wir_state::EvalOutcome>(***got_);
    return (o.was_thrown ? "thrown:" : "ok:") + o.result_text;
  }

 private:
  asio::io_context& io_;
  std::optional<EvalReplyTx> tx_;
  using Got = std::optional<std::optional<wir_state::EvalReply>>;
  std::shared_ptr<Got> got_ = std::make_shared<Got>();
};

std::string selector_of(const wir::Bytes& frame) {
  wir::FrameDecoder d;
  d.extend(frame);
  auto f = d.next_frame();
  return f.has_value() && f.value() ? f.value()->selector : "";
}

class PageTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg.upsert_device("U1", 1, std::nullopt);
    std::vector<wir::WirPage> pages;
    for (std::uint64_t i = 1; i <= 31; ++i) pages.push_back({i, std::nullopt, "https://p" + std::to_string(i) + "/", "WIRTypeWebPage"});
    reg.apply_listing("U1", 1, 0, {"PID:1", "com.apple.mobilesafari", "Safari", false}, pages, t0);
  }
  static std::string pg(int n) { return "pg-" + std::to_string(n); }
  bool attached(int n) { return reg.page_mut(pg(n))->attached; }
  // The page's target appears; the frames that then go out.
  std::vector<wir::Bytes> give_target(int n) {
    json created = {{"method", "Target.targetCreated"}, {"params", {{"targetInfo", {{"targetId", "t" + std::to_string(n)}}}}}};
    std::string s = created.dump();
    table.attachment(pg(n))->mux.on_socket_data(wir::Bytes(s.begin(), s.end()));
    return table.flush_queued_evals(pg(n));
  }

  asio::io_context io;
  wir_state::Registry reg;
  PageTable table{"CONN", 8s};
};

TEST_F(PageTableTest, ThirtyPlacesAndTheLeastRecentlyAttachedGoesFirst) {
  for (int i = 1; i <= 30; ++i) {
    auto frame = table.prepare_attach(reg, pg(i), false);
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ(selector_of(*frame), "_rpc_forwardSocketSetup:");
  }
  // No free place and no force: nothing changes.
  EXPECT_FALSE(table.prepare_attach(reg, pg(31), false));
  EXPECT_FALSE(attached(31));
  // Already attached: nothing is sent, but page 1 becomes the most recent.
  const std::string old_key = table.attachment(pg(1))->sender_key;
  EXPECT_FALSE(table.prepare_attach(reg, pg(1), true));
  EXPECT_EQ(table.attachment(pg(1))->sender_key, old_key);
  // Forced: page 2, now the least recent, is pushed out and its sender key forgotten.
  const std::string key2 = table.attachment(pg(2))->sender_key;
  EXPECT_TRUE(table.prepare_attach(reg, pg(31), true));
  EXPECT_TRUE(attached(31));
  EXPECT_FALSE(attached(2));
  EXPECT_EQ(table.attachment(pg(2)), nullptr);
  EXPECT_EQ(table.page_for_sender(key2), nullptr);
  EXPECT_EQ(table.attached_count(), 30u);
  // Attached again, it gets a new socket under a new key.
  EXPECT_TRUE(table.prepare_attach(reg, pg(2), true));
  EXPECT_NE(table.attachment(pg(2))->sender_key, key2);
  EXPECT_FALSE(attached(3));
  // Unknown pages and forgotten ones.
  EXPECT_FALSE(table.prepare_attach(reg, "pg-99", true));
  table.forget_pages({pg(31)});
  EXPECT_EQ(table.attachment(pg(31)), nullptr);
  EXPECT_EQ(table.attached_count(), 29u);
}

TEST_F(PageTableTest, EightOutstandingOverAllPagesAndTheDeadline) {
  table.prepare_attach(reg, pg(1), false);
  std::vector<std::unique_ptr<Caller>> callers;
  auto ask = [&](int page, wir_state::Instant at) {
    callers.push_back(std::make_unique<Caller>(io));
    return table.accept_evaluation(pg(page), "x", callers.back()->take(), at);
  };
  // Page 1 has no target yet and page 2 is not attached: all eight wait in the queue.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(ask(i < 5 ? 1 : 2, t0 + std::chrono::seconds(i)));
  EXPECT_FALSE(ask(1, t0 + 8s));
  EXPECT_EQ(callers.back()->answer(), wir_state::kTooManyEvals);
  EXPECT_EQ(table.outstanding(), 8u);
  // The target comes: page 1's five go out, each keeping its first deadline.
  auto sent = give_target(1);
  EXPECT_EQ(sent.size(), 5u);
  for (const auto& f : sent) EXPECT_EQ(selector_of(f), "_rpc_forwardSocketData:");
  EXPECT_EQ(table.earliest_eval_deadline(), t0 + 8s);
  table.expire_evals(t0 + 8s + 1ms);
  EXPECT_EQ(callers[0]->answer(), wir_state::kNoAnswer);
  EXPECT_EQ(callers[1]->answer(), "");
  // Queued ones run out alike; afterwards a new evaluation is sent at once.
  table.expire_evals(t0 + 20s);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(callers[i]->answer(), wir_state::kNoAnswer) << i;
  EXPECT_FALSE(table.earliest_eval_deadline());
  EXPECT_TRUE(ask(1, t0 + 20s));
  EXPECT_EQ(table.outstanding(), 1u);
}

TEST_F(PageTableTest, RepliesReachTheirCallerOnce) {
  table.prepare_attach(reg, pg(1), false);
  give_target(1);
  struct Case {
    json result;
    std::optional<json> error;
    std::string answer;
  } cases[] = {
      {{{"result", {{"type", "number"}, {"value", 2}}}}, std::nullopt, "ok:2"},
      {json(nullptr), json{{"message", "boom"}}, "thrown:boom"},
      {json(nullptr), json(nullptr), "thrown:Error"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    Caller caller(io);
    ASSERT_TRUE(table.accept_evaluation(pg(1), "x", caller.take(), t0));
    ++id;  // no bootstrap commands were wrapped here, so evaluations are numbered from 1
    table.deliver_eval_reply(pg(1), {id, true, c.result, c.error});
    EXPECT_EQ(caller.answer(), c.answer);
    table.deliver_eval_reply(pg(1), {id, true, c.result, c.error});  // a second reply changes nothing
  }
  EXPECT_EQ(table.outstanding(), 0u);
}

TEST_F(PageTableTest, CallersThatStoppedWaitingAreNotCounted) {
  auto dropped = [&] {
    auto [tx, rx] = async::Oneshot<wir_state::EvalReply>::make();
    return std::move(tx);  // the receiver goes away here
  };
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(table.accept_evaluation(pg(1), "x", dropped(), t0));
  EXPECT_EQ(table.outstanding(), 0u);
  // A queued one whose caller leaves afterwards is dropped when the page gets its target.
  auto [tx, rx] = async::Oneshot<wir_state::EvalReply>::make();
  std::optional<async::Oneshot<wir_state::EvalReply>::Receiver> waiting(std::move(rx));
  EXPECT_FALSE(table.accept_evaluation(pg(1), "x", std::move(tx), t0));
  EXPECT_EQ(table.outstanding(), 1u);
  waiting.reset();
  table.prepare_attach(reg, pg(1), false);
  EXPECT_TRUE(give_target(1).empty());
  EXPECT_EQ(table.outstanding(), 0u);
}

TEST(WirUuid, UpperCaseVersionFour) {
  const std::string a = new_wir_uuid();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  for (char c : a) EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << a;
  EXPECT_NE(a, new_wir_uuid());
}

}  // namespace
}  // namespace kelvo::wir_manager
