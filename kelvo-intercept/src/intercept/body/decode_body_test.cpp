#include "intercept/decode_body.h"

#include <gtest/gtest.h>

#include "intercept/testing/decode_test_util.h"

namespace kelvo::intercept {
namespace {

using test::data_frames;
using test::drain;
using test::encode;
using test::run;
using test::scripted_body;
using test::Wrap;

TEST(DecodeBody, DecodesFrameByFrameKeepingTrailersAndBoundingFrames) {
  std::string plain;
  for (int i = 0; i < 40000; ++i) plain += "line " + std::to_string(i) + "\n";
  Headers trailers;
  trailers.append("x-check", "1");
  for (auto [each, wrap] : {std::pair{ContentCoding::gzip, Wrap::gzip}, std::pair{ContentCoding::deflate, Wrap::zlib},
                            std::pair{ContentCoding::br, Wrap::br}, std::pair{ContentCoding::zstd, Wrap::zstd}}) {
    const ContentCoding coding = each;  // clang 14's lambdas cannot capture a structured binding
    auto frames = data_frames(encode(wrap, plain), 333);
    frames.push_back(Frame::make_trailers(trailers));
    auto d = run([&]() { return drain(decode_body(scripted_body(std::move(frames)), coding)); });
    EXPECT_TRUE(d.data == plain) << coding_name(coding);
    ASSERT_GE(d.frames.size(), 3u);
    EXPECT_TRUE(d.frames.back().is_end());
    EXPECT_TRUE(d.frames[d.frames.size() - 2].is_trailers());
    for (const auto& f : d.frames) EXPECT_LE(f.data.size(), kDecodedFrameMax);
  }
}

TEST(DecodeBody, FaultsEndTheBodyWithAnError) {
  const std::string enc = encode(Wrap::gzip, std::string(10000, 'z') + "tail");
  struct Case {
    const char* name;
    std::vector<Frame> frames;
  };
  std::vector<Case> cases;
  cases.push_back({"truncated", data_frames(enc.substr(0, enc.size() - 3), 100)});
  cases.push_back({"corrupt", {Frame::make_data("\x1f\x8b\x08\x00garbage that is not deflate")}});
  auto with_error = data_frames(enc.substr(0, 10), 5);
  with_error.push_back(Frame::make_error(Error("connection reset")));
  cases.push_back({"inner error", std::move(with_error)});
  for (auto& c : cases) {
    Body body = decode_body(scripted_body(std::move(c.frames)), ContentCoding::gzip);
    auto [d, after] = run([&]() -> awaitable<std::pair<test::Drained, Frame>> {
      auto d = co_await drain(std::move(body));
      auto after = co_await body.next();
      co_return std::pair{std::move(d), std::move(after)};
    });
    EXPECT_TRUE(d.frames.back().is_error()) << c.name;
    EXPECT_TRUE(after.is_end()) << c.name;
  }
}

TEST(DecodeBody, EmptyEncodedBodyDecodesToNothing) {
  auto d = run([&]() { return drain(decode_body(Body::empty(), ContentCoding::br)); });
  EXPECT_EQ(d.data, "");
  EXPECT_TRUE(d.frames.back().is_end());
}

std::vector<std::pair<std::string, std::string>> pairs(const Headers& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : h) out.emplace_back(f.spelling, f.value);
  return out;
}

TEST(DecodeResponse, DecodesOnlyASingleKnownCoding) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> headers;
    bool decoded;
  } cases[] = {
      {{{"Content-Encoding", "gzip"}, {"Content-Length", "99"}}, true},
      {{{"content-encoding", " X-GZIP "}}, true},
      {{}, false},
      {{{"content-encoding", "identity"}}, false},
      {{{"content-encoding", "gzip, identity"}}, false},
      {{{"content-encoding", "gzip"}, {"content-encoding", "gzip"}}, false},
      {{{"content-encoding", ""}}, false},
      {{{"content-encoding", "compress"}}, false},
  };
  for (const auto& c : cases) {
    Response r;
    for (auto [n, v] : c.headers) r.headers.append_received(n, v);
    const auto before = pairs(r.headers);
    r.body = Body::full(encode(Wrap::gzip, "hello"));
    ASSERT_EQ(decode_response(r), c.decoded) << (c.headers.empty() ? "none" : c.headers[0].second);
    if (!c.decoded) {
      EXPECT_EQ(pairs(r.headers), before);
      continue;
    }
    EXPECT_FALSE(r.headers.contains("content-encoding"));
    EXPECT_FALSE(r.headers.contains("content-length"));
    EXPECT_EQ(run([&]() { return drain(std::move(r.body)); }).data, "hello");
  }
}

}  // namespace
}  // namespace kelvo::intercept
