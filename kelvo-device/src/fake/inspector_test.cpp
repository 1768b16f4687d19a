// The fake's Web Inspector service, driven through the client's service connection with the
// Web Inspector protocol library.
#include <gtest/gtest.h>

#include "device/provider.h"
#include "fake/fake_fixture.h"
#include "wir/console.h"
#include "wir/frame.h"
#include "wir/msg.h"
#include "wir/target.h"

namespace kelvo::device {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class InspectorTest : public fake::FakeDeviceTest {
 protected:
  StreamPtr open(fake::InspectorScript script) {
    std::uint32_t id = mux().attach({.udid = "UDID-W", .inspector = std::move(script)});
    mux().make_trusted_record("UDID-W");
    auto s = run(connect_service(DeviceProvider{address(), id, "UDID-W", "kelvo-test", {}}, "com.apple.webinspector"));
    EXPECT_TRUE(s.has_value()) << (s.has_value() ? "" : s.error().text());
    return s.has_value() ? s.value() : nullptr;
  }

  void send(const Bytes& frame) { ASSERT_TRUE(run(write_all(*stream_, frame)).has_value()); }

  // The next event, or nothing when none comes within `wait`.
  std::optional<wir::WirEvent> next(Duration wait = 5s) {
    auto r = run(within(wait, "inspector read", read_event()));
    if (!r.has_value()) return std::nullopt;
    return std::move(r.value());
  }

  awaitable<Result<wir::WirEvent>> read_event() {
    for (;;) {
      auto f = decoder_.next_frame();
      if (!f.has_value()) co_return protocol_error(f.error().to_string());
      if (f.value()) co_return wir::parse_event(std::move(*f.value()));
      auto [ec, n] = co_await stream_->read_some(asio::buffer(buf_));
      if (ec) co_return stream_error(ec, "inspector read");
      decoder_.extend(std::span(buf_.data(), n));
    }
  }

  // The next message from the page's target, through the multiplexer of targets.
  std::optional<wir::TargetEvent> from_page(Duration wait = 5s) {
    for (;;) {
      auto e = next(wait);
      if (!e) return std::nullopt;
      if (auto* d = std::get_if<wir::ev::SocketData>(&*e)) {
        wir::TargetEvent t = mux_.on_socket_data(d->data);
        if (std::holds_alternative<wir::target_ev::Ignored>(t)) continue;
        if (auto* r = std::get_if<wir::target_ev::Reply>(&t); r && !r->is_eval && r->result.empty()) continue;
        return t;
      }
    }
  }

  StreamPtr stream_;
  wir::FrameDecoder decoder_;
  wir::TargetMux mux_;
  std::array<std::uint8_t, 65536> buf_{};
};

TEST_F(InspectorTest, ShowsAppsPagesConsoleNavigationAndEvaluations) {
  fake::InspectorScript script;
  script.apps.push_back({"PID:42", "com.apple.mobilesafari", "Safari", false,
                         {{7, "Example", "https://example.test/", "WIRTypeWeb", {"hello from the page"}}}});
  script.answers = {{"1+1", R"({"type":"number","value":2})"}, {"never()", std::nullopt}};
  script.navigate_to = "https://example.test/next";
  stream_ = open(script);
  ASSERT_TRUE(stream_);
  const std::string conn = "11111111-2222-4333-8444-555555555555";
  const std::string sender = "66666666-7777-4888-9999-AAAAAAAAAAAA";

  send(wir::report_identifier(conn));
  auto state = next();
  ASSERT_TRUE(state && std::holds_alternative<wir::ev::StateReport>(*state));
  auto apps = next();
  ASSERT_TRUE(apps && std::holds_alternative<wir::ev::AppList>(*apps));
  const auto& list = std::get<wir::ev::AppList>(*apps).apps;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].app_id, "PID:42");
  EXPECT_EQ(list[0].name, "Safari");

  send(wir::forward_get_listing(conn, "PID:42"));
  auto listing = next();
  ASSERT_TRUE(listing && std::holds_alternative<wir::ev::Listing>(*listing));
  const auto& pages = std::get<wir::ev::Listing>(*listing).pages;
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].page_id, 7u);
  EXPECT_EQ(pages[0].url, "https://example.test/");

  send(wir::forward_socket_setup(conn, "PID:42", 7, sender));
  auto created = from_page();
  ASSERT_TRUE(created && std::holds_alternative<wir::target_ev::Created>(*created));
  auto boot = mux_.bootstrap_commands();
  ASSERT_TRUE(boot.has_value());
  for (const auto& cmd : boot.value()) send(wir::forward_socket_data(conn, "PID:42", 7, sender, cmd));

  std::vector<std::string> console, navigations;
  for (int i = 0; i < 2; ++i) {
    auto e = from_page();
    ASSERT_TRUE(e && std::holds_alternative<wir::target_ev::Event>(*e));
    auto& ev = std::get<wir::target_ev::Event>(*e);
    auto page_event = wir::parse_page_event(ev.method, ev.params);
    ASSERT_TRUE(page_event) << ev.method;
    if (auto* m = std::get_if<wir::page_ev::ConsoleMessage>(&*page_event)) console.push_back(m->text);
    if (auto* n = std::get_if<wir::page_ev::FrameNavigated>(&*page_event)) navigations.push_back(n->url);
  }
  EXPECT_EQ(console, std::vector<std::string>{"hello from the page"});
  EXPECT_EQ(navigations, std::vector<std::string>{"https://example.test/next"});

  auto eval = mux_.wrap_command(true, "Runtime.evaluate", {{"expression", "1+1"}, {"returnByValue", true}});
  ASSERT_TRUE(eval.has_value());
  send(wir::forward_socket_data(conn, "PID:42", 7, sender, eval.value().bytes));
  auto answer = from_page();
  ASSERT_TRUE(answer && std::holds_alternative<wir::target_ev::Reply>(*answer));
  EXPECT_EQ(std::get<wir::target_ev::Reply>(*answer).result["result"]["value"], 2);

  auto silent = mux_.wrap_command(true, "Runtime.evaluate", {{"expression", "never()"}, {"returnByValue", true}});
  send(wir::forward_socket_data(conn, "PID:42", 7, sender, silent.value().bytes));
  EXPECT_FALSE(from_page(500ms));  // this one never answers
}

}  // namespace
}  // namespace kelvo::device
