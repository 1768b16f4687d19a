// The proxy's pure decisions: error classification, the 502, upgrade detection, the CONNECT
// decision, content types and encoding classes.
#include <gtest/gtest.h>

#include "proxy/connect_decision.h"
#include "proxy/header_tools.h"
#include "proxy/host_map.h"
#include "proxy/map_local.h"
#include "proxy/recorder.h"
#include "proxy/response_transforms.h"
#include "proxy/upstream_error.h"
#include "rules/rule_types.h"
#include "state/traffic_state.h"

namespace kelvo::proxy {
namespace {

using intercept::Error;

Error connect_error(Error cause) { return Error("error trying to connect to h:1").caused_by(std::move(cause)); }
Error io(std::errc e) { return Error(std::make_error_code(e)); }

TEST(Classify, ByCauseChain) {
  struct Case {
    const char* name;
    Error err;
    std::string code;
    std::string message;
  };
  const std::string refused_text = std::make_error_code(std::errc::connection_refused).message();
  const std::string reset_text = std::make_error_code(std::errc::connection_reset).message();
  std::vector<Case> cases = {
      {"refused", connect_error(io(std::errc::connection_refused)), "upstream_unreachable",
       "目标服务未启动或端口不通: " + refused_text},
      {"timed out", connect_error(Error("connect timed out", std::make_error_code(std::errc::timed_out))),
       "upstream_timeout", "连接上游超时: connect timed out"},
      {"other io", connect_error(io(std::errc::connection_reset)), "upstream_error", "上游连接失败: " + reset_text},
      // What the framework's client reports for a request body, or a response head, that went quiet.
      {"request body stalled",
       Error("error reading request body")
           .caused_by(Error("request body stalled for 300 s", std::make_error_code(std::errc::timed_out))),
       "upstream_timeout", "连接上游超时: request body stalled for 300 s"},
      {"no response head",
       Error("no response from upstream")
           .caused_by(Error("timed out waiting for the response head", std::make_error_code(std::errc::timed_out))),
       "upstream_timeout", "连接上游超时: timed out waiting for the response head"},
      {"pin", connect_error(Error("kelvo pin mismatch for a.test")), "pin_mismatch",
       "上游证书与 pin 不符，可重新抓取或降级"},
      {"certificate", connect_error(Error("invalid peer certificate: expired")), "upstream_tls",
       "上游 TLS 握手失败: invalid peer certificate: expired"},
      {"tls", connect_error(Error("tls handshake failed: alert")), "upstream_tls",
       "上游 TLS 握手失败: tls handshake failed: alert"},
      {"deeper io", Error("outer").caused_by(Error("middle").caused_by(io(std::errc::connection_refused))),
       "upstream_unreachable", "目标服务未启动或端口不通: " + refused_text},
      {"no cause", Error("refused target"), "upstream_error", "refused target"},
      // The outer text is never searched for the words.
      {"outer tls only", Error("tls outer").caused_by(Error("plain")), "upstream_error", "tls outer: plain"},
      // Kinds set by the client decide before words: a host name holding "tls" or
      // "certificate" in a lookup or connect failure is no TLS failure.
      {"lookup of a tls host",
       connect_error(Error("dns error: failed to look up tls.certificate.test")
                         .caused_by(io(std::errc::host_unreachable))
                         .with_kind(intercept::ErrorKind::name_lookup)),
       "upstream_error", "上游连接失败: " + std::make_error_code(std::errc::host_unreachable).message()},
      {"refused target named tls",
       connect_error(Error("refusing to forward to the proxy's own listener tls.test:1")
                         .with_kind(intercept::ErrorKind::refused_target)),
       "upstream_error", "error trying to connect to h:1: refusing to forward to the proxy's own listener tls.test:1"},
      {"tls kind without the word", connect_error(Error("handshake failed: alert").with_kind(intercept::ErrorKind::tls)),
       "upstream_tls", "上游 TLS 握手失败: handshake failed: alert"},
      {"refused certificate", connect_error(Error("not trusted").with_kind(intercept::ErrorKind::certificate_refused)),
       "upstream_tls", "上游 TLS 握手失败: not trusted"},
      {"pin by kind",
       connect_error(Error("kelvo pin mismatch for a.test").with_kind(intercept::ErrorKind::certificate_refused)),
       "pin_mismatch", "上游证书与 pin 不符，可重新抓取或降级"},
  };
  for (const auto& c : cases) {
    auto got = classify_legacy(c.err);
    EXPECT_EQ(got.code, c.code) << c.name;
    EXPECT_EQ(got.message, c.message) << c.name;
  }
}

TEST(Classify, PortableCodesMatchTheirNumbers) {
  // ETIMEDOUT and ECONNREFUSED as the system numbers them (60 and 61 on macOS).
  EXPECT_EQ(classify_io(std::error_code(ETIMEDOUT, std::generic_category()), "t").code, "upstream_timeout");
  EXPECT_EQ(classify_io(std::error_code(ECONNREFUSED, std::system_category()), "r").code, "upstream_unreachable");
  EXPECT_EQ(classify_io(std::error_code(ENOENT, std::system_category()), "x").code, "upstream_error");
}

TEST(BadGateway, OneHeaderAndExactBody) {
  auto r = bad_gateway({"upstream_timeout", "连接上游超时: x"});
  EXPECT_EQ(r.status, 502u);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(*r.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body.exact_size(), std::string("kelvo: 连接上游超时: x (upstream_timeout)").size());
}

intercept::Headers hdrs(std::vector<std::pair<std::string, std::string>> fields) {
  intercept::Headers h;
  for (auto& [k, v] : fields) h.append_received(k, v);
  return h;
}

TEST(WsUpgrade, Cases) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> h;
    bool want;
  };
  std::vector<Case> cases = {
      {{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, true},
      {{{"Connection", "keep-alive , UPGRADE"}, {"Upgrade", "WebSocket"}}, true},
      {{{"Connection", "keep-alive"}, {"Upgrade", "websocket"}}, false},
      {{{"Connection", "upgrade"}, {"Upgrade", "websocket, h2c"}}, false},
      {{{"Connection", "upgrade"}, {"Upgrade", " websocket"}}, false},
      {{{"Connection", "upgrade"}}, false},
      {{{"Connection", "keep-alive"}, {"Connection", "upgrade"}, {"Upgrade", "websocket"}}, false},
      {{{"Connection", "upgr\x01" "ade"}, {"Upgrade", "websocket"}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(is_ws_upgrade(hdrs(cases[i].h)), cases[i].want) << i;
}

TEST(HeaderTools, HostCookiesValidatorsAndPairs) {
  auto h = hdrs({{"Cookie", "a=1"}, {"Host", "old"}, {"Cookie", "b=2"}, {"If-None-Match", "x"},
                 {"if-modified-since", "y"}, {"X-Bin", "\xff"}});
  merge_cookie_headers(h);
  EXPECT_EQ(h.get_all("cookie"), std::vector<std::string_view>{"a=1; b=2"});
  set_host_from_authority(h, *intercept::Uri::parse("http://a.test:8080/p"));
  EXPECT_EQ(*h.get("host"), "a.test:8080");
  set_host_from_authority(h, *intercept::Uri::parse("/origin-form"));
  EXPECT_EQ(*h.get("host"), "a.test:8080");
  // Never the user information, nor the scheme's default port.
  for (const auto& [uri, want] : std::vector<std::pair<const char*, const char*>>{
           {"http://user:pw@b.test:80/p", "b.test"}, {"https://c.test:443/p", "c.test"},
           {"https://c.test:80/p", "c.test:80"}, {"http://[::1]:80/", "[::1]"}}) {
    set_host_from_authority(h, *intercept::Uri::parse(uri));
    EXPECT_EQ(*h.get("host"), want) << uri;
  }
  strip_cache_validators(h);
  EXPECT_FALSE(h.contains("if-none-match") || h.contains("if-modified-since"));
  auto pairs = headers_vec(h);
  EXPECT_EQ(pairs.back(), (std::pair<std::string, std::string>{"x-bin", "\xef\xbf\xbd"}));
  EXPECT_EQ(header_val("text/\x01"), "application/octet-stream");
}

// Names lower case; each name once at its first place with its values in order, whether or
// not any name repeats.
TEST(HeaderTools, PairsGroupRepeatedNames) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<Pairs, Pairs>> cases = {
      {{}, {}},
      {{{"Host", "a"}, {"Accept", "*/*"}, {"X-Id", "1"}}, {{"host", "a"}, {"accept", "*/*"}, {"x-id", "1"}}},
      {{{"Set-Cookie", "1"}, {"Date", "d"}, {"set-cookie", "2"}, {"X", "x"}},
       {{"set-cookie", "1"}, {"set-cookie", "2"}, {"date", "d"}, {"x", "x"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(headers_vec(hdrs(cases[i].first)), cases[i].second) << i;
}

TEST(ConnectDecision, HostRules) {
  rules::MappingTable mappings;
  rules::Mapping on{"m1", "mapped.test", "http://127.0.0.1:1", std::nullopt, true};
  rules::Mapping off{"m2", "off.test", "http://127.0.0.1:1", std::nullopt, false};
  ASSERT_TRUE(mappings.replace_all({on, off}).has_value());
  rules::DecryptList decrypt;
  decrypt.replace_all({"secure.test", "[::1]"});
  struct Case {
    const char* authority;
    bool want;
  };
  for (auto [authority, want] : std::vector<Case>{{"Secure.TEST:443", true},
                                                  {"user@secure.test:8443", true},
                                                  {"mapped.test:443", true},
                                                  {"off.test:443", false},
                                                  {"[::1]:443", true},
                                                  {"other.test:443", false}}) {
    auto uri = intercept::Uri::parse(authority);
    ASSERT_TRUE(uri) << authority;
    EXPECT_EQ(decision_for_connect(mappings, decrypt, *uri), want) << authority;
  }
  EXPECT_FALSE(decision_for_connect(mappings, decrypt, intercept::Uri{}));
}

TEST(MapLocal, ContentTypes) {
  EXPECT_EQ(guess_content_type("/a/b.JS"), "application/javascript");
  EXPECT_EQ(guess_content_type("/a/b.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(guess_content_type("/a.d/file"), "application/octet-stream");
  EXPECT_EQ(guess_content_type("noext"), "application/octet-stream");
  EXPECT_EQ(guess_content_type("x.svg"), "image/svg+xml");
}

TEST(Encoding, FirstHeaderOnly) {
  std::string coding;
  EXPECT_EQ(classify_encoding(hdrs({}), coding), EncodingClass::raw);
  EXPECT_EQ(classify_encoding(hdrs({{"Content-Encoding", "GZIP "}}), coding), EncodingClass::encoded);
  EXPECT_EQ(coding, "gzip");
  EXPECT_EQ(classify_encoding(hdrs({{"Content-Encoding", "gzip"}, {"Content-Encoding", "br"}}), coding),
            EncodingClass::encoded);
  EXPECT_EQ(classify_encoding(hdrs({{"Content-Encoding", "gzip, br"}}), coding), EncodingClass::other);
  EXPECT_EQ(classify_encoding(hdrs({{"Content-Encoding", "identity"}}), coding), EncodingClass::raw);
}

// The proxy maps a request from its parsed URL; the table maps the same URL from its text (for
// resend). Both must send it to the same place.
TEST(MapHost, AgreesWithTheTableReadingTheUrlAsText) {
  auto state = std::make_shared<TrafficState>();
  ASSERT_TRUE(state->mapping_table.write()
                  ->replace_all({rules::Mapping{"m1", "Api.Example", "http://127.0.0.1:9000/ignored", std::nullopt, true},
                                 rules::Mapping{"m2", "[::1]", "https://up.example", rules::TlsMode{rules::TlsMode::Mode::Insecure, {}}, true}})
                  .has_value());
  for (const char* url : {"https://API.example:8443/v1/x?q=1", "http://api.example", "http://api.example?q",
                          "http://user@api.example:1/p", "http://other.example/", "http://[::1]:80/p", "/v1/x"}) {
    SCOPED_TRACE(url);
    auto parsed = intercept::Uri::parse(url);
    ASSERT_TRUE(parsed);
    intercept::Request req;
    req.uri = *parsed;
    RequestRoad road{*parsed, std::string("stale"), {}};
    map_host(*state, req, road);
    auto want = state->mapping_table.read()->rewrite(url);
    EXPECT_EQ(req.uri.to_string(), want ? want->uri : std::string(url));
    EXPECT_EQ(road.mapping_id, want ? std::optional(want->mapping_id) : std::nullopt);
  }
}

// A connection's memo answers as the table would, and sees a replaced table or another host at
// the next request.
TEST(MapHost, MemoFollowsTheTableAndTheHost) {
  auto state = std::make_shared<TrafficState>();
  MappingMemo memo;
  auto mapped = [&](const char* url) {
    intercept::Request req;
    req.uri = *intercept::Uri::parse(url);
    RequestRoad road{req.uri, std::nullopt, {}};
    map_host(*state, req, road, &memo);
    return req.uri.to_string() + " " + road.mapping_id.value_or("-");
  };
  auto replace = [&](const char* target) {
    ASSERT_TRUE(state->mapping_table.write()->replace_all({rules::Mapping{"m", "api.example", target, std::nullopt, true}}).has_value());
  };
  EXPECT_EQ(mapped("http://api.example/a"), "http://api.example/a -");
  replace("http://127.0.0.1:9000");
  EXPECT_EQ(mapped("http://api.example/b"), "http://127.0.0.1:9000/b m");
  EXPECT_EQ(mapped("http://api.example/c"), "http://127.0.0.1:9000/c m");
  EXPECT_EQ(mapped("http://other.example/d"), "http://other.example/d -");
  EXPECT_EQ(mapped("http://api.example/e"), "http://127.0.0.1:9000/e m");
  replace("http://127.0.0.2:9001");
  EXPECT_EQ(mapped("http://api.example/f"), "http://127.0.0.2:9001/f m");
  ASSERT_TRUE(state->mapping_table.write()->replace_all({}).has_value());
  EXPECT_EQ(mapped("http://api.example/g"), "http://api.example/g -");
}

}  // namespace
}  // namespace kelvo::proxy
