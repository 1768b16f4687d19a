// A device connection's decisions without any I/O: frames and commands in, frames out, the
// registry and "wir.pagesChanged" in between, with the time passed in.
#include "wir_manager/device_session.h"

#include <gtest/gtest.h>

#include "wir_manager/test_bridge.h"
#include "wir_manager/test_time.h"

namespace kelvo::wir_manager {
namespace {

using testing::bridge_of;

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace asio = async::asio;
namespace plist = wir::plist;

// Shorter than the listing interval, so that a wait for an answer is what wakes the task.
constexpr auto kEvalTimeout = 2s;

wir::RawFrame frame(std::string selector, plist::Dict arg) { return wir::RawFrame{std::move(selector), std::move(arg)}; }

plist::Dict app_record(const std::string& id, std::optional<std::string> bundle, bool proxy = false) {
  plist::Dict d;
  d.set("WIRApplicationIdentifierKey", id);
  if (bundle) d.set("WIRApplicationBundleIdentifierKey", *bundle);
  d.set("WIRApplicationNameKey", "App");
  d.set("WIRIsApplicationProxyKey", proxy);
  return d;
}

wir::RawFrame listing(const std::string& app_id, const std::vector<std::uint64_t>& page_ids) {
  plist::Dict pages;
  for (auto id : page_ids) {
    plist::Dict p;
    p.set("WIRPageIdentifierKey", plist::Value::uint(id));
    p.set("WIRTitleKey", "Page " + std::to_string(id));
    p.set("WIRURLKey", "https://p" + std::to_string(id) + ".test/");
    p.set("WIRTypeKey", "WIRTypeWebPage");
    pages.set(std::to_string(id), std::move(p));
  }
  plist::Dict d;
  d.set("WIRApplicationIdentifierKey", app_id);
  d.set("WIRListingKey", std::move(pages));
  return frame("_rpc_applicationSentListing:", std::move(d));
}

wir::RawFrame page_says(const std::string& sender_key, const json& message) {
  const std::string s = message.dump();
  plist::Dict d;
  d.set("WIRApplicationIdentifierKey", "PID:1");
  d.set("WIRDestinationKey", sender_key);
  d.set("WIRMessageDataKey", wir::Bytes(s.begin(), s.end()));
  return frame("_rpc_applicationSentData:", std::move(d));
}

wir::RawFrame decoded(const wir::Bytes& bytes) {
  wir::FrameDecoder d;
  d.extend(bytes);
  auto f = d.next_frame();
  return f.has_value() && f.value() ? std::move(*f.value()) : wir::RawFrame{};
}

std::vector<std::string> selectors(const Outbox& out) {
  std::vector<std::string> s;
  for (const auto& b : out) s.push_back(decoded(b).selector);
  return s;
}

std::string text_arg(const wir::Bytes& bytes, std::string_view key) {
  auto f = decoded(bytes);
  const plist::Value* v = f.argument.find(key);
  return v && v->as_string() ? *v->as_string() : "";
}

class DeviceSessionTest : public ::testing::Test {
 protected:
  // Registers the device as the supervisor does; its connection generation.
  static std::uint64_t connect_device(AppState& state) {
    state.inspection_enabled.store(true);
    auto reg = state.registry.lock();
    wir_state::DeviceEntry& e = reg->upsert_device("U1", 1, std::nullopt);
    e.state = wir_state::DeviceState::connected();
    return e.conn_gen;
  }

  // Lines emitted on the event bus since the last call.
  std::vector<std::string> emitted() {
    std::vector<std::string> lines;
    events.try_recv_many(lines, 1000);
    return lines;
  }

  wir_state::PageEntry* page(const std::string& handle) { return state->registry.lock()->page_mut(handle); }

  // Safari connected and listing `ids`; the attachment frames that went out.
  Outbox safari_with_pages(const std::vector<std::uint64_t>& ids) {
    session.on_frame(frame("_rpc_applicationConnected:", app_record("PID:1", "com.apple.mobilesafari")));
    return session.on_frame(listing("PID:1", ids));
  }

  std::shared_ptr<AppState> state = AppState::create();
  async::Broadcast<std::string>::Receiver events = state->event_bus.subscribe();
  std::uint64_t conn_gen = connect_device(*state);
  DeviceSession session{bridge_of(state), "U1", conn_gen, state->inspection_generation.load(), kEvalTimeout};
};

TEST_F(DeviceSessionTest, OnlyInspectableApplicationsAreAskedForTheirPages) {
  struct Case {
    std::optional<std::string> bundle;
    bool proxy;
    bool asked;
  };
  const Case cases[] = {
      {"com.apple.mobilesafari", false, true}, {"com.example.shop", false, true}, {"com.apple.Preferences", false, false},
      {"com.example.shop", true, false},       {std::nullopt, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle.value_or("(none)"));
    const std::string id = "PID:" + std::to_string(++n);
    Outbox out = session.on_frame(frame("_rpc_applicationConnected:", app_record(id, c.bundle, c.proxy)));
    ASSERT_EQ(out.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(decoded(out[0]).selector, "_rpc_forwardGetListing:");
      EXPECT_EQ(text_arg(out[0], "WIRApplicationIdentifierKey"), id);
    }
  }
  // A list of applications is the same as each connecting.
  plist::Dict apps;
  apps.set("PID:8", app_record("PID:8", "com.example.a"));
  apps.set("PID:9", app_record("PID:9", "com.apple.springboard"));
  plist::Dict arg;
  arg.set("WIRApplicationDictionaryKey", std::move(apps));
  EXPECT_EQ(selectors(session.on_frame(frame("_rpc_reportConnectedApplicationList:", std::move(arg)))),
            std::vector<std::string>{"_rpc_forwardGetListing:"});
}

// More new pages than places in a later listing: each takes a place from the one before, and
// only the pages that hold a place when the listing is done are sent their attachment.
TEST_F(DeviceSessionTest, ALaterListingOfManyNewPagesSendsOnlyTheAttachmentsThatLast) {
  ASSERT_EQ(safari_with_pages({1}).size(), 1u);
  std::vector<std::uint64_t> many{1};
  for (std::uint64_t id = 100; id < 1100; ++id) many.push_back(id);
  Outbox out = session.on_frame(listing("PID:1", many));
  ASSERT_EQ(out.size(), PageTable::kMaxAttachments);
  for (const auto& f : out) {
    EXPECT_EQ(decoded(f).selector, "_rpc_forwardSocketSetup:");
    EXPECT_NE(session.pages().page_for_sender(text_arg(f, "WIRSenderKey")), nullptr) << "an attachment already gone";
  }
  EXPECT_EQ(session.pages().attached_count(), PageTable::kMaxAttachments);
}

TEST_F(DeviceSessionTest, ListingsRegisterAttachAndAnnounceThePages) {
  EXPECT_TRUE(session.on_frame(listing("PID:1", {1})).empty()) << "a listing of an unknown application";
  EXPECT_EQ(page("pg-1"), nullptr);

  Outbox out = safari_with_pages({1, 2});
  EXPECT_EQ(selectors(out), (std::vector<std::string>{"_rpc_forwardSocketSetup:", "_rpc_forwardSocketSetup:"}));
  ASSERT_NE(page("pg-1"), nullptr);
  ASSERT_NE(page("pg-2"), nullptr);
  EXPECT_TRUE(page("pg-1")->attached);
  EXPECT_EQ(session.pages().attached_count(), 2u);
  auto lines = emitted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["method"], "wir.pagesChanged");

  // The same listing again changes nothing and announces nothing.
  EXPECT_TRUE(session.on_frame(listing("PID:1", {1, 2})).empty());
  EXPECT_TRUE(emitted().empty());

  // The application goes: its pages leave the registry's live set and the attachments go.
  plist::Dict gone;
  gone.set("WIRApplicationIdentifierKey", "PID:1");
  EXPECT_TRUE(session.on_frame(frame("_rpc_applicationDisconnected:", std::move(gone))).empty());
  EXPECT_EQ(session.pages().attached_count(), 0u);
  EXPECT_EQ(emitted().size(), 1u);
  EXPECT_TRUE(session.on_timers(t0).empty()) << "no application is asked for its pages any more";
}

TEST_F(DeviceSessionTest, ListingTicksComeEveryIntervalForEveryKnownApplication) {
  session.on_frame(frame("_rpc_applicationConnected:", app_record("PID:1", "com.apple.mobilesafari")));
  session.on_frame(frame("_rpc_applicationConnected:", app_record("PID:2", "com.example.shop")));
  session.start_ticks(t0);
  EXPECT_EQ(session.next_wake(), t0);
  EXPECT_EQ(session.on_timers(t0).size(), 2u);
  EXPECT_EQ(session.next_wake(), t0 + kListingInterval);
  EXPECT_TRUE(session.on_timers(t0 + kListingInterval - 1ms).empty());
  EXPECT_EQ(session.on_timers(t0 + kListingInterval).size(), 2u);
}

TEST_F(DeviceSessionTest, EvaluationsWaitForTheirPagesTargetAndRunOutUnanswered) {
  asio::io_context io;
  auto ask = [&](const std::string& handle, std::shared_ptr<std::optional<wir_state::EvalReply>> got) {
    auto [tx, rx] = async::Oneshot<wir_state::EvalReply>::make();
    asio::co_spawn(io, [rx = std::move(rx), got]() mutable -> async::awaitable<void> {
      if (auto v = co_await rx.recv()) *got = std::move(*v);
    }, asio::detached);
    return session.on_command(wir_state::DeviceCmd{wir_state::EvaluateCmd{handle, "1+1", std::move(tx)}}, t0);
  };
  Outbox attach = safari_with_pages({1, 2});
  ASSERT_EQ(attach.size(), 2u);
  const std::string key1 = text_arg(attach[0], "WIRSenderKey");
  session.start_ticks(t0);
  session.on_timers(t0);

  // Neither page has a target yet: both evaluations wait.
  auto first = std::make_shared<std::optional<wir_state::EvalReply>>();
  auto second = std::make_shared<std::optional<wir_state::EvalReply>>();
  EXPECT_TRUE(ask("pg-1", first).empty());
  EXPECT_TRUE(ask("pg-2", second).empty());

  // A message for no known sender is dropped.
  EXPECT_TRUE(session.on_frame(page_says("nobody", {{"method", "Target.targetCreated"}})).empty());

  // Page 1's target appears: its evaluation goes out, wrapped for that target.
  json created = {{"method", "Target.targetCreated"}, {"params", {{"targetInfo", {{"targetId", "t1"}}}}}};
  Outbox out = session.on_frame(page_says(key1, created));
  ASSERT_FALSE(out.empty());
  for (const auto& s : selectors(out)) EXPECT_EQ(s, "_rpc_forwardSocketData:");
  EXPECT_EQ(session.pages().outstanding(), 2u);

  // Unanswered, both run out at their deadline, which wakes the task before the next tick.
  EXPECT_EQ(session.next_wake(), t0 + kEvalTimeout);
  session.on_timers(t0 + kEvalTimeout - 1ms);
  io.poll();
  EXPECT_FALSE(*first);
  EXPECT_FALSE(*second);
  session.on_timers(t0 + kEvalTimeout);
  io.poll();
  for (const auto& got : {first, second}) {
    ASSERT_TRUE(*got);
    EXPECT_EQ(std::get<std::string>(**got), wir_state::kNoAnswer);
  }
  EXPECT_EQ(session.pages().outstanding(), 0u);

  // The target goes: the page is detached in the registry and its attachment forgotten.
  json destroyed = {{"method", "Target.targetDestroyed"}, {"params", {{"targetId", "t1"}}}};
  session.on_frame(page_says(key1, destroyed));
  EXPECT_FALSE(page("pg-1")->attached);
  EXPECT_EQ(session.pages().attached_count(), 1u);
}

TEST_F(DeviceSessionTest, CurrentFollowsTheInspectionPolicy) {
  EXPECT_TRUE(session.current());
  state->inspection_generation.fetch_add(1);
  EXPECT_FALSE(session.current());
  DeviceSession later{bridge_of(state), "U1", conn_gen, state->inspection_generation.load(), kEvalTimeout};
  EXPECT_TRUE(later.current());
  state->inspection_enabled.store(false);
  EXPECT_FALSE(later.current());
}

}  // namespace
}  // namespace kelvo::wir_manager
