#include "intercept/http1/framing.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelvo::intercept {
namespace {

Headers make(std::initializer_list<std::pair<const char*, const char*>> fields) {
  Headers h;
  for (auto& [n, v] : fields) h.append(n, v);
  return h;
}

TEST(Framing, ChecksWhatAPeerSent) {
  struct Case {
    Headers h;
    bool ok;
  } cases[] = {
      {make({}), true},
      {make({{"content-length", "5"}}), true},
      {make({{"content-length", "5"}, {"content-length", "5"}}), true},
      {make({{"content-length", "5, 5"}}), true},
      {make({{"transfer-encoding", "Chunked"}}), true},
      {make({{"content-length", "5"}, {"content-length", "6"}}), false},
      {make({{"content-length", "5, 6"}}), false},
      {make({{"content-length", "-1"}}), false},
      {make({{"content-length", "5x"}}), false},
      {make({{"content-length", ""}}), false},
      {make({{"content-length", "5"}, {"transfer-encoding", "chunked"}}), false},
      {make({{"transfer-encoding", "gzip, chunked"}}), false},
      {make({{"transfer-encoding", "chunked"}, {"transfer-encoding", "chunked"}}), false},
      {make({{"transfer-encoding", "identity"}}), false},
      // Either order, and whatever the other says.
      {make({{"transfer-encoding", "chunked"}, {"content-length", "5"}}), false},
      {make({{"transfer-encoding", "chunked"}, {"content-length", "x"}}), false},
      {make({{"content-length", "x"}, {"transfer-encoding", "chunked"}}), false},
      {make({{"content-length", "5"}, {"host", "h"}, {"content-length", "5"}}), true},
  };
  for (auto& c : cases) {
    std::string desc;
    for (auto& f : c.h) desc += f.name + ": " + f.value + "; ";
    EXPECT_EQ(!check_framing(c.h), c.ok) << desc;
  }
}

TEST(Framing, ARequestNamesOneHostAtMost) {
  EXPECT_FALSE(check_request_host(make({})));
  EXPECT_FALSE(check_request_host(make({{"host", "a"}, {"accept", "*/*"}})));
  EXPECT_TRUE(check_request_host(make({{"host", "a"}, {"accept", "*/*"}, {"host", "a"}})));
}

TEST(Framing, RequestOfHttp10CarriesNoTransferEncoding) {
  EXPECT_TRUE(check_request_framing(make({{"transfer-encoding", "chunked"}}), Version::http_1_0));
  EXPECT_TRUE(check_request_framing(make({{"transfer-encoding", "identity"}}), Version::http_1_0));
  EXPECT_FALSE(check_request_framing(make({{"transfer-encoding", "chunked"}}), Version::http_1_1));
  EXPECT_FALSE(check_request_framing(make({{"content-length", "3"}}), Version::http_1_0));
  EXPECT_TRUE(check_request_framing(make({{"content-length", "3"}, {"content-length", "4"}}), Version::http_1_0));
}

TEST(Framing, PlansWhatAWriterSends) {
  using K = WriteFraming::Kind;
  {
    Headers h = make({{"content-length", "3"}});
    auto f = plan_framing(h, Body::full("abc"), {});
    EXPECT_EQ(f.kind, K::length);
    EXPECT_EQ(f.length, 3u);
  }
  {
    Headers h;
    auto f = plan_framing(h, Body::full("abcd"), {});
    EXPECT_EQ(f.kind, K::length);
    EXPECT_EQ(h.get("content-length"), "4");
  }
  {
    Headers h;
    auto f = plan_framing(h, Body::empty(), {.is_request = true});
    EXPECT_EQ(f.kind, K::none);
    EXPECT_TRUE(h.empty());
  }
  {
    Headers h;
    auto f = plan_framing(h, Body::empty(), {});
    EXPECT_EQ(f.kind, K::length);
    EXPECT_EQ(h.get("content-length"), "0");
  }
  {
    Headers h = make({{"transfer-encoding", "chunked"}});
    EXPECT_EQ(plan_framing(h, Body::full("x"), {}).kind, K::chunked);
  }
  {
    Headers h = make({{"transfer-encoding", "chunked"}});
    EXPECT_EQ(plan_framing(h, Body::prefix_then("x", Body()), {.peer_http11 = false}).kind, K::length);
  }
  {
    Headers h = make({{"content-length", "9"}});
    EXPECT_EQ(plan_framing(h, Body::full("x"), {.no_body = true}).kind, K::none);
    EXPECT_EQ(h.get("content-length"), "9");
  }
}

TEST(Framing, ARequestWithoutBodyIsOneWrittenWithoutFraming) {
  struct Case {
    Headers headers;
    std::function<Body()> body;
  };
  const std::vector<Case> cases = {
      {make({}), [] { return Body::empty(); }},
      {make({}), [] { return Body::full(""); }},
      {make({}), [] { return Body::full("x"); }},
      {make({{"content-length", "0"}}), [] { return Body::empty(); }},
      {make({{"transfer-encoding", "chunked"}}), [] { return Body::empty(); }},
      {make({}), [] { return Body::prefix_then("x", Body()); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Headers h = cases[i].headers;
    const bool without = request_without_body(h, cases[i].body());
    auto planned = plan_framing(h, cases[i].body(), {.is_request = true, .peer_http11 = true});
    EXPECT_EQ(without, planned.kind == WriteFraming::Kind::none) << "case " << i;
  }
}

}  // namespace
}  // namespace kelvo::intercept
