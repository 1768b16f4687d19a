// Holds and edits with the state's own limits turned down: the time-out notice after the token
// is gone, an answer given before the wait, a stalled request body passing unheld, the edit
// rules, and resend's two limits.
#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "proxy/breakpoint_hold.h"
#include "proxy/resend.h"
#include "intercept/client.h"
#include "protocol/base64.h"

namespace kelvo::proxy {
namespace {

namespace asio = async::asio;
using intercept::Body;
using intercept::Frame;

struct Held {
  asio::io_context io;
  std::shared_ptr<TrafficState> state = std::make_shared<TrafficState>();
  std::vector<std::string> lines;

  Held() {
    state->breakpoint_timeout_ms = 50;
    state->breakpoint_coordinator.acquire(7, [this](std::string l) {
      lines.push_back(std::move(l));
      return true;
    });
  }
  template <class T>
  T run(awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> awaitable<void> { out = co_await std::move(a); }, asio::detached);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!out && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(10));
    return std::move(*out);
  }
};

TEST(Hold, TimeoutAbandonsTheTokenThenTellsTheHolder) {
  Held h;
  auto out = h.run(hold_for_breakpoint(*h.state, "request", 3, {}, false));
  EXPECT_EQ(out.kind, HoldOutcome::Kind::passed);
  ASSERT_EQ(h.lines.size(), 2u);
  EXPECT_NE(h.lines[0].find(R"("method":"breakpoint.hit","params":{"token":0,"flowId":3,"side":"request")"),
            std::string::npos);
  EXPECT_EQ(h.lines[1], R"({"method":"breakpoint.timedOut","params":{"token":0}})");
  EXPECT_FALSE(h.state->breakpoint_coordinator.resume(0, breakpoint::ResumeAction::abort()));
}

TEST(Hold, AnswerBeforeTheWaitIsKept) {
  Held h;
  h.state->breakpoint_timeout_ms = 60000;
  breakpoint::BreakpointEdit edit;
  edit.status = 201;
  // Answered as soon as the hit is queued, before the hold starts waiting.
  h.state->breakpoint_coordinator.acquire(7, [&](std::string l) {
    h.lines.push_back(std::move(l));
    asio::post(h.io, [&] { EXPECT_TRUE(h.state->breakpoint_coordinator.resume(0, breakpoint::ResumeAction::resume(edit))); });
    return true;
  });
  auto out = h.run(hold_for_breakpoint(*h.state, "response", 1, {}, true));
  EXPECT_EQ(out.kind, HoldOutcome::Kind::resumed);
  ASSERT_TRUE(out.edit && out.edit->status);
  EXPECT_EQ(*out.edit->status, 201);
  EXPECT_EQ(h.lines.size(), 1u);
}

// "ab", then nothing for an hour.
class Stalls final : public intercept::BodySource {
 public:
  awaitable<Frame> next() override {
    if (!sent_) {
      sent_ = true;
      co_return Frame::make_data("ab");
    }
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, std::chrono::hours(1));
    co_await t.async_wait(async::use_awaitable);
    co_return Frame::make_end();
  }

 private:
  bool sent_ = false;
};

TEST(RequestHold, StalledBodyPassesUnheldWithItsBytes) {
  Held h;
  intercept::Request req;
  req.method = "POST";
  req.uri = *intercept::Uri::parse("http://a.test/x");
  req.body = Body::from_source(std::make_unique<Stalls>());
  auto held = h.run(hold_request_breakpoint(*h.state, req, req.uri, 1));
  EXPECT_FALSE(held.answer);
  EXPECT_TRUE(h.lines.empty());
  auto first = h.run(req.body.next());
  ASSERT_TRUE(first.is_data());
  EXPECT_EQ(first.data, "ab");
}

intercept::Headers fields_of(std::vector<std::pair<std::string, std::string>> f) {
  intercept::Headers h;
  for (auto& [k, v] : f) h.append_received(k, v);
  return h;
}

TEST(Edit, Headers) {
  const auto current = fields_of({{"Host", "h"}, {"A", "1"}, {"A", "2"}, {"B", "x"}, {"Content-Length", "3"}});
  struct Case {
    const char* name;
    std::optional<std::vector<json_read::HeaderPair>> edit;
    bool changed;
    std::vector<std::string> a_values;
  };
  std::vector<Case> cases = {
      {"absent", std::nullopt, false, {"1", "2"}},
      {"echo in another name order", std::vector<json_read::HeaderPair>{{"b", "x"}, {"a", "1"}, {"a", "2"}}, false, {"1", "2"}},
      {"values swapped", std::vector<json_read::HeaderPair>{{"a", "2"}, {"a", "1"}, {"b", "x"}}, true, {"2", "1"}},
      {"host and length kept", std::vector<json_read::HeaderPair>{{"a", "1"}, {"a", "2"}, {"b", "x"}, {"host", "evil"}}, false, {"1", "2"}},
      {"empty list", std::vector<json_read::HeaderPair>{}, true, {}},
      {"line feed skipped", std::vector<json_read::HeaderPair>{{"a", "1\n"}, {"a", "1"}, {"a", "2"}, {"b", "x"}}, false, {"1", "2"}},
  };
  for (const auto& c : cases) {
    auto h = current;
    EXPECT_EQ(replace_headers_if_different(h, c.edit), c.changed) << c.name;
    std::vector<std::string> a;
    for (auto v : h.get_all("a")) a.emplace_back(v);
    EXPECT_EQ(a, c.a_values) << c.name;
    EXPECT_EQ(h.get_all("host"), std::vector<std::string_view>{"h"}) << c.name;
    EXPECT_EQ(h.get_all("content-length"), std::vector<std::string_view>{"3"}) << c.name;
  }
}

TEST(Edit, StatusMethodBodyAndUrl) {
  for (auto [edited, want, changed] : {std::tuple{99, 200u, false}, {1000, 200u, false}, {100, 200u, false},
                                       {199, 200u, false}, {200, 200u, false}, {999, 999u, true}, {404, 404u, true}}) {
    auto h = fields_of({});
    unsigned status = 200;
    breakpoint::BreakpointEdit e;
    e.status = static_cast<std::uint16_t>(edited);
    EXPECT_EQ(apply_response_edit(h, status, nullptr, e).status_changed, changed) << edited;
    EXPECT_EQ(status, want) << edited;
  }
  auto h = fields_of({{"Transfer-Encoding", "chunked"}});
  std::string method = "GET", body = "ab";
  breakpoint::BreakpointEdit e;
  e.method = "get";
  e.body_b64 = "YWI";  // no padding: refused
  EXPECT_TRUE(apply_request_edit(h, method, &body, e));
  EXPECT_EQ(method, "get");
  EXPECT_EQ(body, "ab");
  e.body_b64 = protocol::base64_encode("new");
  e.method = "";
  EXPECT_TRUE(apply_request_edit(h, method, &body, e));
  EXPECT_EQ((std::pair{method, body}), (std::pair<std::string, std::string>{"get", "new"}));
  EXPECT_FALSE(h.contains("transfer-encoding"));
  EXPECT_EQ(*h.get("content-length"), "3");
  EXPECT_FALSE(apply_request_edit(h, method, nullptr, e));  // a body cut at its cap is not editable

  const auto ref = *intercept::Uri::parse("http://a.test/p");
  for (auto [text, ok] : {std::pair{"http://a.test/p", false}, {"/p", false}, {"http:///p", false},
                          {"ftp://b.test/x", true}}) {
    auto target = ref;
    breakpoint::BreakpointEdit u;
    u.url = text;
    EXPECT_EQ(apply_url_edit(target, ref, u), ok) << text;
    EXPECT_EQ(target.to_string(), ok ? std::string(text) : ref.to_string()) << text;
  }
}

// Resend's two limits, turned down: an upstream that accepts and never answers completes the
// flow with the head limit's record; one that answers the head and stalls its body has the body
// dropped at the drain limit, which completes the flow with the record of a dropped body.
TEST(Resend, LimitsCompleteTheFlow) {
  struct Case {
    const char* name;
    std::string answer;  // what the upstream writes once it has read the request
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"no head", "", "upstream_timeout", "resend upstream did not respond in time"},
      {"stalled body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", "aborted",
       "connection closed before body finished"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto state = std::make_shared<TrafficState>();
    state->resend_timeout_ms = 100;
    state->resend_drain_ms = 100;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket upstream(io);
    std::string request(4096, '\0');
    acceptor.async_accept(upstream, [&](async::error_code ec) {
      if (ec) return;
      upstream.async_read_some(asio::buffer(request), [&](async::error_code ec, std::size_t) {
        if (!ec && !c.answer.empty()) asio::async_write(upstream, asio::buffer(c.answer), [](async::error_code, std::size_t) {});
      });
    });
    state->upstream_client.set(std::make_shared<intercept::Client>(io.get_executor(), intercept::ClientConfig{}));
    const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
    auto started = start_resend(state, "GET", url, {}, "", io.get_executor());
    ASSERT_TRUE(std::holds_alternative<std::uint64_t>(started)) << c.name;
    const auto id = std::get<std::uint64_t>(started);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      io.run_for(std::chrono::milliseconds(20));
      auto store = state->flow_store.lock();
      const flows::Flow* flow = store->detail(id);
      if (flow && flow->completed) break;
    }
    auto store = state->flow_store.lock();
    const flows::Flow* flow = store->detail(id);
    ASSERT_TRUE(flow && flow->completed) << c.name;
    ASSERT_TRUE(flow->error) << c.name;
    EXPECT_EQ(flow->error->code, c.code) << c.name;
    EXPECT_EQ(flow->error->message, c.message) << c.name;
    EXPECT_EQ(flow->modified_by, std::vector<std::string>{"resend"}) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::proxy
