#include "intercept/http1/head.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvo::intercept {
namespace {

using Kind = HeadScanner::Kind;

struct Scanned {
  unsigned status = 0;  // of the refusal; 0: none
  bool done = false;
  std::size_t length = 0;
  std::string head;
};

// Scans `input` as it would arrive in pieces of `step` bytes.
Scanned scan(Kind kind, const std::string& input, std::size_t step = 0, Limits limits = {}) {
  HeadScanner s(kind, limits);
  Scanned out;
  if (step == 0) step = input.size();
  for (std::size_t have = std::min(step, input.size());; have = std::min(have + step, input.size())) {
    std::string_view seen(input.data(), have);
    if (auto err = s.scan(seen)) {
      out.status = err->status;
      return out;
    }
    if (s.done()) {
      out.done = true;
      out.length = s.length();
      out.head = std::string(s.head(seen));
      return out;
    }
    if (have == input.size()) return out;
  }
}

struct Case {
  std::string input;
  unsigned status;   // 0: accepted
  std::string head;  // accepted: what the parser gets
};

// Each case whole and byte by byte.
void expect_scans(Kind kind, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{0}, std::size_t{1}}) {
      auto r = scan(kind, c.input, step);
      EXPECT_EQ(r.status, c.status) << c.input << " step " << step;
      if (c.status) continue;
      EXPECT_TRUE(r.done) << c.input;
      EXPECT_EQ(r.length, c.input.size()) << c.input;
      EXPECT_EQ(r.head, c.head) << c.input;
    }
  }
}

TEST(HeadScanner, RequestLines) {
  expect_scans(Kind::request, {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"GET / HTTP/1.0\nHost: a\n\n", 0, "GET / HTTP/1.0\r\nHost: a\r\n\r\n"},
      {"GET / HTTP/1.1\r\nHost: a\n\r\n", 0, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"\r\n\nGET http://h/ HTTP/1.1\r\n\r\n", 0, "GET http://h/ HTTP/1.1\r\n\r\n"},
      {"OPTIONS * HTTP/1.1\r\n\r\n", 0, "OPTIONS * HTTP/1.1\r\n\r\n"},
      {"GET / HTTP/1.1\rHost: a\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", 400, ""},
      {"THIS IS NOT HTTP\r\n\r\n", 400, ""},
      {"GET /a b HTTP/1.1\r\n\r\n", 400, ""},
      {"CONNECT host:443 garbage\r\n\r\n", 400, ""},
      {"GET  / HTTP/1.1\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1 \r\n\r\n", 400, ""},
      {"GET /\r\n\r\n", 400, ""},
      {"GET / http/1.1\r\n\r\n", 400, ""},
      {"GET / HTTP/11.1\r\n\r\n", 400, ""},
      {"G(T / HTTP/1.1\r\n\r\n", 400, ""},
      {"GET /\x01 HTTP/1.1\r\n\r\n", 400, ""},
      {"GET / HTTP/2.0\r\n\r\n", 505, ""},
      {"GET / HTTP/1.2\r\n\r\n", 505, ""},
      {"GET / HTTP/0.9\r\n\r\n", 505, ""},
  });
}

TEST(HeadScanner, StatusLines) {
  expect_scans(Kind::response, {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n", 0, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n"},
      {"HTTP/1.1 200\r\nA: b\r\n\r\n", 0, "HTTP/1.1 200 \r\nA: b\r\n\r\n"},
      {"HTTP/1.1 200 \r\n\r\n", 0, "HTTP/1.1 200 \r\n\r\n"},
      {"HTTP/1.0 404\n\n", 0, "HTTP/1.0 404 \r\n\r\n"},
      {"HTTP/1.1 301 Moved\nLocation: /x\n\n", 0, "HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", 400, ""},
      {"HTTP/2.0 200 OK\r\n\r\n", 0, "HTTP/2.0 200 OK\r\n\r\n"},  // the parser's to judge
      {"http/1.1 200 OK\r\n\r\n", 400, ""},
      {"\r\nHTTP/1.1 200 OK\r\n\r\n", 400, ""},
  });
}

TEST(HeadScanner, AnotherProtocolIsRefusedOnItsFirstBytes) {
  // An HTTP/2 SETTINGS frame where a status line should be, with no line end to wait for.
  const std::string settings("\0\0\x12\x04\0\0\0\0\0\0\x03", 11);
  EXPECT_EQ(scan(Kind::response, settings).status, 400u);
  EXPECT_EQ(scan(Kind::response, "SSH-2.0-x").status, 400u);
  EXPECT_EQ(scan(Kind::response, "HTX").status, 400u);
  // A status line still on its way is waited for.
  auto r = scan(Kind::response, "HTTP/1.1 2");
  EXPECT_EQ(r.status, 0u);
  EXPECT_FALSE(r.done);
  EXPECT_EQ(scan(Kind::response, "HT").status, 0u);
}

TEST(HeadScanner, EndsAtTheBlankLineAndWaitsForIt) {
  auto r = scan(Kind::request, "POST / HTTP/1.1\nContent-Length: 4\n\nbody");
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.length, 35u);
  EXPECT_EQ(r.head, "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n");
  // A CR as the last byte so far may still get its LF.
  r = scan(Kind::request, "GET / HTTP/1.1\r\n\r");
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.status, 0u);
}

TEST(HeadScanner, Limits) {
  Limits limits;
  limits.max_request_line = 40;
  limits.max_header_bytes = 100;
  const std::string line = "GET /" + std::string(26, 'a') + " HTTP/1.1";  // 40 bytes
  EXPECT_TRUE(scan(Kind::request, line + "\r\n\r\n", 0, limits).done);
  EXPECT_EQ(scan(Kind::request, "GET /a" + line.substr(5) + "\r\n\r\n", 0, limits).status, 414u);
  // Without its end yet, too long is too long.
  EXPECT_EQ(scan(Kind::request, "GET /" + std::string(60, 'a'), 0, limits).status, 414u);
  EXPECT_EQ(scan(Kind::request, "GET /" + std::string(60, 'a'), 7, limits).status, 414u);
  const std::string fields = "X: " + std::string(50, 'b') + "\r\n";
  EXPECT_TRUE(scan(Kind::request, line + "\r\n" + fields + "\r\n", 0, limits).done);
  EXPECT_EQ(scan(Kind::request, line + "\r\n" + fields + fields, 0, limits).status, 431u);
  EXPECT_EQ(scan(Kind::response, "HTTP/1.1 200 OK\r\n" + fields + fields, 3, limits).status, 431u);
  // The status line has no limit of its own.
  EXPECT_TRUE(scan(Kind::response, "HTTP/1.1 200 " + std::string(60, 'r') + "\r\n\r\n", 0, limits).done);
}

}  // namespace
}  // namespace kelvo::intercept
