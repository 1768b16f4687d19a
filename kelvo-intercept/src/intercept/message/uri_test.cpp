#include "intercept/uri.h"

#include <gtest/gtest.h>

namespace kelvo::intercept {
namespace {

struct UriCase {
  const char* text;
  const char* scheme;
  const char* authority;
  const char* path_and_query;
  const char* host;
  int port;  // -1: none written
  const char* host_header;
  const char* printed = nullptr;  // when printing it back differs from `text`
};

TEST(Uri, ParsesTheFourTargetForms) {
  const UriCase cases[] = {
      {"http://Example.com:8080/a/b?q=1", "http", "Example.com:8080", "/a/b?q=1", "Example.com", 8080, "Example.com:8080"},
      {"http://example.com:80/", "http", "example.com:80", "/", "example.com", 80, "example.com"},
      // Without a path the path is "/", also before a query.
      {"https://example.com:443", "https", "example.com:443", "/", "example.com", 443, "example.com",
       "https://example.com:443/"},
      {"http://h:8080?x=1", "http", "h:8080", "/?x=1", "h", 8080, "h:8080", "http://h:8080/?x=1"},
      {"http://h?", "http", "h", "/?", "h", -1, "h", "http://h/?"},
      {"https://user:pw@[::1]:8443/x", "https", "user:pw@[::1]:8443", "/x", "[::1]", 8443, "[::1]:8443"},
      {"/only/path?x", "", "", "/only/path?x", "", -1, ""},
      {"example.com:443", "", "example.com:443", "", "example.com", 443, "example.com:443"},
      {"[2001:db8::1]:443", "", "[2001:db8::1]:443", "", "[2001:db8::1]", 443, "[2001:db8::1]:443"},
      {"*", "", "", "*", "", -1, ""},
  };
  for (const auto& c : cases) {
    auto u = Uri::parse(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->authority, c.authority) << c.text;
    EXPECT_EQ(u->path_and_query, c.path_and_query) << c.text;
    EXPECT_EQ(u->host(), c.host) << c.text;
    EXPECT_EQ(u->port() ? int(*u->port()) : -1, c.port) << c.text;
    EXPECT_EQ(u->host_header(), c.host_header) << c.text;
    EXPECT_EQ(u->to_string(), c.printed ? c.printed : c.text) << c.text;
  }
}

TEST(Uri, HostAndPortLeavesOutUserInformation) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:pw@h:8080/", "h:8080"}, {"http://u@h/", "h"}, {"http://h:80/", "h:80"},
      {"https://a:b@[::1]:8443/x", "[::1]:8443"}, {"u@h:443", "h:443"}};
  for (const auto& [text, want] : cases) EXPECT_EQ(Uri::parse(text)->host_and_port(), want) << text;
}

TEST(Uri, RefusesWhatIsNoTarget) {
  for (const char* bad : {"", "http://", "http://exa mple/", "/a b", "http:///nohost"}) EXPECT_FALSE(Uri::parse(bad)) << bad;
}

// Targets on both sides of what the character check lets through on its own: each is decided as
// the full grammar decides it.
TEST(Uri, AcceptsWhatTheGrammarAccepts) {
  const std::pair<const char*, bool> cases[] = {
      // absolute-form
      {"http://h.example:8080/a/b;c=d/e,f?x=1&y=$2+3!*'()", true},
      {"http://h/a:b@c?q/?:@", true},
      {"http://h//double//slashes", true},
      {"http://h/%41%2f", true},
      {"http://h/%4", false},
      {"http://h/%zz", false},
      {"http://h%41/", true},
      {"http://h%4/", false},
      {"http://h/a#frag", false},
      {"http://h#frag", false},
      {"http://h/a b", false},
      {"http://h/a\"b", false},
      {"http://h/a<b>", false},
      {"http://h/a[b]", false},
      {"http://h/a{b}", false},
      {"http://h/a|b", false},
      {"http://h/a^b", false},
      {"http://h/a`b", false},
      {"http://h/\x7f", false},
      {"http://h/\xc3\xa9", false},
      {"http://h/a\\b", false},
      {"http://h:8:9/", true},  // taken as it always was: host "h:8", port 9
      {"http://h:8a/", false},
      {"http://[::1]/", true},
      {"http://[::1/", false},
      {"http://[v1.x]/", true},
      {"http://[zz]/", false},
      {"http://1.2.3.4:5/", true},
      {"http://1.2.3.999/", true},
      {"http://h[/", false},
      {"http://h h/", false},
      {"http://h@/", false},
      {"http://:80/", false},
      {"h+t.t-p1://h/", true},
      {"1http://h/", false},
      {"ht_tp://h/", false},
      {"://h/", false},
      {"a/b://h/", false},
      {"a:b://h/", false},
      {"http:/h/", false},
      {"http://h?a?b/c", true},
      {"http://h/x://y", true},
      // origin-form
      {"/", true},
      {"//", true},
      {"/a?", true},
      {"/a?b?c", true},
      {"/a%20b", true},
      {"/a%2", false},
      {"/a#b", false},
      {"/a\tb", false},
      {"/\xff", false},
      // authority-form
      {"h:1", true},
      {"h:", true},
      {"h", true},
      {"h%41:1", true},
      {"h%4:1", false},
      {"h:1:2", false},
      {"h/:1", false},
      {":1", false},
      {"[::1]:1", true},
      {"[::1:1", false},
      {"h h:1", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(bool(Uri::parse(text)), ok) << text;
}

TEST(Uri, RefusesAWrittenPortThatIsNoPort) {
  for (const char* bad : {"http://127.0.0.1:65536/a", "http://127.0.0.1:8o8o/", "http://h:99999999999/",
                          "http://[::1]:70000/", "https://u@h:-1/", "h:65536", "h:4x3", "[::1]:99999"})
    EXPECT_FALSE(Uri::parse(bad)) << bad;
  // No port written at all ("h:" has an empty one) is the scheme's default.
  EXPECT_EQ(Uri::parse("http://h:/")->port_or_default(), 80);
  EXPECT_EQ(Uri::parse("http://h:65535/")->port(), 65535);
  // Nor does one put together by hand fall back to the default.
  Uri made{"http", "h:65536", "/"};
  EXPECT_FALSE(made.port_or_default());
}

TEST(Uri, DefaultPorts) {
  EXPECT_EQ(Uri::parse("HTTP://h/")->port_or_default(), 80);
  EXPECT_EQ(Uri::parse("https://h/")->port_or_default(), 443);
  EXPECT_FALSE(Uri::parse("ftp://h/")->port_or_default());
  EXPECT_EQ(Uri::parse("http://h:1/p?q")->path(), "/p");
}

}  // namespace
}  // namespace kelvo::intercept
