// The way back of a response, step by step, as a table: status rewrites and their range, which
// bodies are read, decoded and replaced (and which go on byte for byte), the marks left on the
// flow, a body that breaks off, what a response breakpoint's edits do to body and framing, and
// when a response may skip the way back.
#include "proxy/response_transforms.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "intercept/testing/decode_test_util.h"

namespace kelvo::proxy {
namespace {

namespace asio = async::asio;
using intercept::Body;
using intercept::Frame;
using intercept::test::encode;
using intercept::test::Wrap;
using rules::RewriteAction;
using Kind = RewriteAction::Kind;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

RewriteAction set_status(std::uint16_t s) {
  RewriteAction a;
  a.kind = Kind::SetStatus;
  a.status = s;
  return a;
}
RewriteAction replace(std::string find, std::string with) {
  RewriteAction a;
  a.kind = Kind::ReplaceResponseBody;
  a.body.find = std::move(find);
  a.body.replace = std::move(with);
  return a;
}

constexpr std::size_t kCap = kInMemoryCap;
const std::string kGzipped = encode(Wrap::gzip, "hello world");

struct Way {
  asio::io_context io;
  std::shared_ptr<TrafficState> state = std::make_shared<TrafficState>();
  std::uint64_t flow = 0;
  TargetCtx target{"h", "/", "GET", "http://h/"};

  Way() {
    flows::FlowMeta meta{"127.0.0.1:1", "GET", "http", "h", "/", "HTTP/1.1", std::nullopt};
    flow = state->flow_store.lock()->begin(std::move(meta), {}).flow_id;
  }
  void rules(std::vector<RewriteAction> actions) {
    state->rewrite_list.replace_all(true, std::vector<rules::RewriteRule>{{"r", rules::Matcher{"h"}, std::move(actions), true}});
  }
  // A response breakpoint on every response, answered by `answer` as soon as it is hit.
  void hold(breakpoint::ResumeAction answer) {
    state->breakpoint_list.replace_all(true, std::vector<rules::BreakpointRule>{{"b", rules::Matcher{"h"}, false, true, true}});
    state->breakpoint_coordinator.acquire(7, [this, answer](std::string line) {
      auto hit = nlohmann::json::parse(line);
      if (hit["method"] == "breakpoint.hit")
        asio::post(io, [this, answer, token = hit["params"]["token"].get<std::uint64_t>()] {
          EXPECT_TRUE(state->breakpoint_coordinator.resume(token, answer));
        });
      return true;
    });
  }
  std::vector<std::string> marks() { return state->flow_store.lock()->detail(flow)->modified_by; }

  template <class T>
  T run(awaitable<T> a) {
    std::optional<T> out;
    io.restart();  // an earlier run may have let it stop
    asio::co_spawn(io, [&]() -> awaitable<void> { out = co_await std::move(a); }, asio::detached);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!out && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(10));
    if (!out) throw std::runtime_error("the transform did not end");
    return std::move(*out);
  }

  struct Sent {
    TransformOutcome out;
    std::string body;
    bool broken = false;  // the body ended with an error
  };
  Sent send(unsigned status, const HeaderList& headers, Body body, bool recorded = true, bool usable = true) {
    intercept::Response resp;
    resp.status = status;
    for (const auto& [n, v] : headers) resp.headers.append(n, v);
    resp.body = std::move(body);
    std::optional<std::uint64_t> id;
    if (recorded) id = flow;
    Sent s{run(apply_resp_transforms(id, std::move(resp), *state, target, usable)), {}, false};
    auto drained = run(intercept::test::drain(std::move(s.out.response.body)));
    s.body = std::move(drained.data);
    s.broken = drained.frames.back().kind == Frame::Kind::error;
    return s;
  }
};

std::optional<std::string> header(const intercept::Response& r, std::string_view name) {
  auto v = r.headers.get(name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

TEST(ResponseTransforms, RulesOnTheWayBack) {
  const std::string two_mib = std::string(kCap - 5, 'x') + "world";
  struct Case {
    const char* name;
    std::vector<RewriteAction> actions;
    HeaderList headers;
    std::string body;
    bool recorded, usable;
    unsigned want_status;
    std::string want_body;
    std::optional<std::string> want_length, want_coding;
    std::vector<std::string> want_marks;
  } cases[] = {
      {"no rule", {}, {{"content-length", "3"}}, "abc", true, true, 200, "abc", "3", {}, {}},
      {"status 0 becomes 200", {set_status(0)}, {}, "", true, true, 200, "", {}, {}, {"rewrite:r"}},
      {"status 1000 becomes 200", {set_status(1000)}, {}, "", true, true, 200, "", {}, {}, {"rewrite:r"}},
      {"status 150 stays", {set_status(150)}, {}, "", true, true, 150, "", {}, {}, {"rewrite:r"}},
      {"raw text replaced", {replace("world", "everyone")}, {{"content-length", "11"}}, "hello world", true, true, 200,
       "hello everyone", "14", {}, {"rewrite:r"}},
      {"gzip decoded and replaced", {replace("world", "there")}, {{"content-encoding", "gzip"}, {"transfer-encoding", "chunked"}},
       kGzipped, true, true, 200, "hello there", "11", {}, {"rewrite:r"}},
      {"GZIP with a blank is gzip", {replace("world", "there")}, {{"content-encoding", "GZIP "}}, kGzipped, true, true,
       200, "hello there", "11", {}, {"rewrite:r"}},
      {"gzip without a match goes on as sent", {replace("nothing", "x")}, {{"content-encoding", "gzip"}}, kGzipped, true,
       true, 200, kGzipped, {}, "gzip", {}},
      {"two codings are never read", {replace("world", "there")}, {{"content-encoding", "gzip, br"}}, kGzipped, true,
       true, 200, kGzipped, {}, "gzip, br", {}},
      {"a body that does not decode goes on as sent", {replace("world", "there")}, {{"content-encoding", "gzip"}},
       "not gzip", true, true, 200, "not gzip", {}, "gzip", {}},
      {"exactly the cap is replaced", {replace("world", "there")}, {}, two_mib, true, true, 200,
       std::string(kCap - 5, 'x') + "there", std::to_string(kCap), {}, {"rewrite:r"}},
      {"one past the cap goes on whole", {replace("world", "there")}, {}, "y" + two_mib, true, true, 200,
       "y" + two_mib, {}, {}, {}},
      {"an unusable body is not read", {replace("world", "there")}, {}, "hello world", true, false, 200, "hello world",
       {}, {}, {}},
      {"unrecorded: rules apply, no mark", {set_status(201), replace("world", "there")}, {}, "hello world", false, true,
       201, "hello there", "11", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Way w;
    w.rules(c.actions);
    auto s = w.send(200, c.headers, Body::full(c.body), c.recorded, c.usable);
    EXPECT_FALSE(s.out.aborted);
    EXPECT_FALSE(s.broken);
    EXPECT_EQ(s.out.response.status, c.want_status);
    EXPECT_EQ(s.body, c.want_body);
    EXPECT_EQ(header(s.out.response, "content-length"), c.want_length);
    EXPECT_EQ(header(s.out.response, "content-encoding"), c.want_coding);
    if (c.want_length) {
      EXPECT_EQ(header(s.out.response, "transfer-encoding"), std::nullopt);
    }
    EXPECT_EQ(w.marks(), c.want_marks);
  }
}

TEST(ResponseTransforms, ABodyThatBreaksOffGoesOnBrokenWithoutReplacement) {
  Way w;
  w.rules({replace("abc", "xyz")});
  std::vector<Frame> frames;
  frames.push_back(Frame::make_data("abc"));
  frames.push_back(Frame::make_error(intercept::Error("connection reset by peer")));
  auto s = w.send(200, {}, intercept::test::scripted_body(std::move(frames)));
  EXPECT_EQ(s.body, "abc");
  EXPECT_TRUE(s.broken);
  EXPECT_TRUE(w.marks().empty());
}

TEST(ResponseTransforms, BreakpointEditsAndTheFraming) {
  breakpoint::BreakpointEdit status_only;
  status_only.status = 203;
  breakpoint::BreakpointEdit headers_only;
  headers_only.headers = std::vector<json_read::HeaderPair>{{"content-encoding", "gzip"}, {"transfer-encoding", "chunked"},
                                                            {"x-edited", "1"}};
  breakpoint::BreakpointEdit no_content;
  no_content.status = 204;
  const HeaderList gzip_chunked{{"content-encoding", "gzip"}, {"transfer-encoding", "chunked"}};
  struct Case {
    const char* name;
    breakpoint::ResumeAction answer;
    unsigned want_status;
    std::string want_body;
    std::optional<std::string> want_length, want_chunked;
  } cases[] = {
      {"a status edit keeps the encoded body with its length", breakpoint::ResumeAction::resume(status_only), 203,
       kGzipped, std::to_string(kGzipped.size()), {}},
      {"a headers edit leaves body and framing as sent", breakpoint::ResumeAction::resume(headers_only), 200, kGzipped,
       {}, "chunked"},
      {"an edit to 204 sends no body", breakpoint::ResumeAction::resume(no_content), 204, "", {}, {}},
      {"an abort answers 502", breakpoint::ResumeAction::abort(), 502, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Way w;
    w.hold(c.answer);
    auto s = w.send(200, gzip_chunked, Body::full(kGzipped));
    EXPECT_EQ(s.out.aborted, c.answer.kind == breakpoint::ResumeAction::Kind::Abort);
    EXPECT_EQ(s.out.response.status, c.want_status);
    if (s.out.aborted) continue;
    EXPECT_EQ(s.body, c.want_body);
    EXPECT_EQ(header(s.out.response, "content-length"), c.want_length);
    EXPECT_EQ(header(s.out.response, "transfer-encoding"), c.want_chunked);
    EXPECT_EQ(w.marks(), std::vector<std::string>{"breakpoint"});
  }
}

TEST(ResponseTransforms, ABodyEditOfAHeadAnswerIsUndone) {
  Way w;
  w.target.method = "HEAD";
  breakpoint::BreakpointEdit edit;
  edit.body_b64 = "ZWRpdGVk";  // "edited"
  w.hold(breakpoint::ResumeAction::resume(edit));
  auto s = w.send(200, {{"content-length", "11"}}, Body::full(""));
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(header(s.out.response, "content-length"), "11");
}

TEST(ResponseTransforms, NoHoldWhileRecordingIsPaused) {
  Way w;
  w.hold(breakpoint::ResumeAction::abort());
  w.state->recording_paused = true;
  auto s = w.send(200, {}, Body::full("abc"));
  EXPECT_FALSE(s.out.aborted);
  EXPECT_EQ(s.body, "abc");
  EXPECT_TRUE(w.marks().empty());
}

// The shortcut past the transforms is taken only when they would send the response on as it
// came: not while a rule or a held breakpoint could touch it; the status range still holds.
TEST(ResponseTransforms, OnlyAnUntouchableResponsePassesUntouched) {
  struct Case {
    const char* name;
    bool rule, hold, recorded;
    unsigned status;
    bool passes;
    unsigned status_after;
  };
  const Case cases[] = {
      {"no rule, no breakpoint", false, false, true, 200, true, 200},
      {"a status outside the range still becomes 200", false, false, true, 1000, true, 200},
      {"a rewrite rule", true, false, true, 200, false, 200},
      {"a held breakpoint", false, true, true, 200, false, 200},
      {"a held breakpoint, unrecorded", false, true, false, 200, true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Way w;
    if (c.rule) w.rules({set_status(201)});
    if (c.hold) w.hold(breakpoint::ResumeAction::abort());
    intercept::Response resp;
    resp.status = c.status;
    std::optional<std::uint64_t> id;
    if (c.recorded) id = w.flow;
    EXPECT_EQ(passes_untouched(id, resp, *w.state, w.target), c.passes);
    EXPECT_EQ(resp.status, c.status_after);
  }
}

}  // namespace
}  // namespace kelvo::proxy
