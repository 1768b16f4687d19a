#include <gtest/gtest.h>

#include "flows/flows.h"
#include "protocol/protocol.h"

namespace kelvo::flows {
namespace {

FlowStore store() { return FlowStore::with_caps(2000, 2097152, 67108864); }

std::uint64_t add(FlowStore& s, std::string host, std::string path, std::string method,
                  std::optional<std::uint16_t> status) {
  auto id = s.begin({"127.0.0.1:1", std::move(method), "http", std::move(host), std::move(path),
                     "HTTP/1.1", std::nullopt},
                    {})
                .flow_id;
  if (status) s.set_response(id, *status, "HTTP/1.1", {});
  return id;
}

std::vector<std::uint64_t> ids(const std::vector<FlowSummary>& v) {
  std::vector<std::uint64_t> out;
  for (const auto& s : v) out.push_back(s.flow_id);
  return out;
}

TEST(Listing, SinceSkipsOlderEventsAndRelistsCompletedFlows) {
  auto s = store();
  add(s, "a", "/", "GET", 200);
  add(s, "a", "/", "GET", 200);
  EXPECT_EQ(ids(s.list_since(0, std::nullopt)), (std::vector<std::uint64_t>{1, 2}));
  auto w = s.last_seq();
  EXPECT_TRUE(s.list_since(w, std::nullopt).empty());
  s.complete(1, std::nullopt);
  auto again = s.list_since(w, std::nullopt);
  ASSERT_EQ(ids(again), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(again[0].seq, 3u);
  EXPECT_TRUE(s.list_since(0, 0).empty());
  EXPECT_EQ(ids(s.list_since(0, 1)), (std::vector<std::uint64_t>{1}));
}

TEST(Listing, NewestFirstKeepsTheLastMatchesInBeginOrder) {
  auto s = store();
  for (int i = 0; i < 9; ++i) add(s, "m.example", "/", "GET", 200);
  add(s, "other.example", "/", "GET", 200);
  FlowFilter f;
  f.host = "M.Example";
  auto newest = s.list_filtered(0, 5, f, true);
  EXPECT_EQ(ids(newest.flows), (std::vector<std::uint64_t>{5, 6, 7, 8, 9}));
  EXPECT_EQ(newest.matched_total, 9u);
  auto oldest = s.list_filtered(0, 5, f, false);
  EXPECT_EQ(ids(oldest.flows), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(oldest.matched_total, 9u);
  EXPECT_EQ(s.list_filtered(0, std::nullopt, f, true).flows.size(), 9u);
}

struct FilterCase {
  const char* name;
  FlowFilter filter;
  std::vector<std::uint64_t> expected;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class Filter : public ::testing::TestWithParam<FilterCase> {};

// Flows: 1 GET a.example/Index?x 404, 2 get sub.a.example/api 418, 3 POST a.example/API 500,
// 4 GET a.example/p?token=secret 200, 5 GET a.example/ without a response.
TEST_P(Filter, PassesOnlyMatchingFlows) {
  auto s = store();
  add(s, "a.example", "/Index?x", "GET", 404);
  add(s, "sub.a.example", "/api", "get", 418);
  add(s, "a.example", "/API", "POST", 500);
  add(s, "a.example", "/p?token=secret", "GET", 200);
  add(s, "a.example", "/", "GET", std::nullopt);
  EXPECT_EQ(ids(s.list_filtered(0, std::nullopt, GetParam().filter, false).flows),
            GetParam().expected);
}

FlowFilter host(std::string h) {
  FlowFilter f;
  f.host = std::move(h);
  return f;
}
FlowFilter status(std::string v) {
  FlowFilter f;
  f.status = std::move(v);
  return f;
}
FlowFilter path(std::string v, bool masked = false) {
  FlowFilter f;
  f.path_contains = std::move(v);
  if (masked) f.mask = [](std::string_view p) { return std::string(p.substr(0, p.find('='))); };
  return f;
}
FlowFilter method(std::string v) {
  FlowFilter f;
  f.method = std::move(v);
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Filter,
    ::testing::Values(
        FilterCase{"HostMixedCase", host("A.EXAMPLE"), {1, 3, 4, 5}},
        FilterCase{"HostNoSubdomain", host("a.example."), {}},
        FilterCase{"MethodIgnoresCase", method("get"), {1, 2, 4, 5}},
        FilterCase{"StatusClassUpper", status("4XX"), {1, 2}},
        FilterCase{"StatusExactWithSpaces", status(" 404 "), {1}},
        FilterCase{"StatusPlusClass", status("+2xx"), {4}},
        FilterCase{"StatusXxAlone", status("xx"), {}},
        FilterCase{"StatusX", status("x"), {}},
        FilterCase{"Status2x", status("2x"), {}},
        FilterCase{"StatusEmpty", status(""), {}},
        FilterCase{"StatusTooBig", status("70000"), {}},
        FilterCase{"PathIgnoresCase", path("api"), {2, 3}},
        FilterCase{"PathEmptyPassesAll", path(""), {1, 2, 3, 4, 5}},
        FilterCase{"PathFindsTokenValue", path("secret"), {4}},
        FilterCase{"MaskedPathHidesTokenValue", path("secret", true), {}}),
    [](const auto& info) { return info.param.name; });

TEST(Summary, InProgressFlowHasNulls) {
  auto s = store();
  s.begin({"1.2.3.4:5", "GET", "https", "h", "/p", "HTTP/1.1", "m1"},
          {{"SEC-FETCH-DEST", "empty"}});
  auto j = FlowSummary::from(*s.detail(1)).to_json();
  EXPECT_EQ(j.size(), 19u);
  EXPECT_EQ(j.dump(),
            R"({"clientAddr":"1.2.3.4:5","completed":false,"contentType":null,)"
            R"("decodedEncoding":null,"decodedRespBytes":null,"durationMs":null,)"
            R"("encodedRespBytes":null,"error":null,"flowId":1,"host":"h","mappingId":"m1",)"
            R"("method":"GET","path":"/p","respSize":0,"scheme":"https","secFetchDest":"empty",)"
            R"("seq":1,"status":null,"ts":)" +
                std::to_string(s.detail(1)->ts) + "}");
  EXPECT_EQ(body_meta_json(s.detail(1)->req_body).dump(),
            R"({"dropped":false,"total":0,"truncated":false})");
}

// A summary's began fields are the "flow.began" notification's until the flow moves on; after
// a request edit and a completion they say what the flow is now.
TEST(Summary, BeganFieldsFollowTheFlow) {
  auto s = store();
  auto began = s.begin({"1.2.3.4:5", "POST", "https", "h", "/p?q", "HTTP/1.1", "m1"},
                       {{"sec-fetch-dest", "image"}});
  EXPECT_EQ(protocol::notify("flow.began", FlowSummary::from(*s.detail(1))),
            protocol::notify("flow.began", began));
  s.update_request_meta(1, "GET", "http", "h2", "/other");
  auto done = s.complete(1, std::nullopt);
  ASSERT_TRUE(done);
  auto now = FlowSummary::from(*s.detail(1));
  protocol::FlowBegan want = began;
  want.seq = done->seq;
  want.method = "GET";
  want.scheme = "http";
  want.host = "h2";
  want.path = "/other";
  EXPECT_EQ(protocol::notify("flow.began", now), protocol::notify("flow.began", want));
}

TEST(Summary, DecodedResponseShowsBothSizes) {
  auto s = store();
  add(s, "h", "/", "GET", 200);
  s.set_response(1, 200, "HTTP/1.1", {{"content-encoding", "gzip"}, {"Content-Type", "a/b"}});
  s.append_body(1, true, "12345");
  ASSERT_TRUE(s.begin_finalize(1, std::nullopt));
  s.commit_decoded(1, "gzip", "1234567890");
  s.complete(1, protocol::FlowError{"stream_error", "m"});
  auto j = FlowSummary::from(*s.detail(1)).to_json();
  EXPECT_EQ(j["decodedEncoding"], "gzip");
  EXPECT_EQ(j["respSize"], 5);
  EXPECT_EQ(j["encodedRespBytes"], 5);
  EXPECT_EQ(j["decodedRespBytes"], 10);
  EXPECT_EQ(j["contentType"], "a/b");
  EXPECT_EQ(j["error"].dump(), R"({"code":"stream_error","message":"m"})");
  EXPECT_EQ(j["completed"], true);
  EXPECT_TRUE(j["durationMs"].is_number());
}

}  // namespace
}  // namespace kelvo::flows
