#include "intercept/decode.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>

#include "intercept/testing/decode_test_util.h"

namespace kelvo::intercept {
namespace {

using test::encode;
using test::Wrap;

struct Decoded {
  std::string bytes;
  std::string error;
  std::size_t largest_call = 0;  // most bytes one call appended
};

// Feeds `encoded` in pieces of `piece` bytes, taking at most `max_out` bytes per call.
Decoded decode_pieces(ContentCoding coding, std::string_view encoded, std::size_t piece, std::size_t max_out) {
  Decoded r;
  auto d = make_decoder(coding);
  auto track = [&](std::size_t before) { r.largest_call = std::max(r.largest_call, r.bytes.size() - before); };
  for (std::size_t pos = 0; pos < encoded.size(); pos += piece) {
    std::string_view chunk = encoded.substr(pos, piece);
    for (;;) {
      const std::size_t before = r.bytes.size();
      DecodeStatus st = d->feed(chunk, r.bytes, max_out);
      track(before);
      if (!st.ok()) {
        r.error = st.error;
        return r;
      }
      chunk.remove_prefix(st.consumed);
      if (!st.output_full) {
        EXPECT_TRUE(chunk.empty());
        break;
      }
    }
  }
  for (;;) {
    const std::size_t before = r.bytes.size();
    DecodeStatus st = d->finish(r.bytes, max_out);
    track(before);
    if (!st.ok()) r.error = st.error;
    if (!st.output_full) break;
  }
  return r;
}

std::string sample_text(std::size_t n) {
  std::string s;
  std::uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += "word" + std::to_string((x >> 16) % 500) + (x % 7 == 0 ? "\n" : " ");
  }
  s.resize(n);
  return s;
}

TEST(ContentCoding, ParsesTheKnownTokens) {
  struct Case {
    const char* token;
    std::optional<ContentCoding> want;
  } cases[] = {
      {"gzip", ContentCoding::gzip},    {"x-gzip", ContentCoding::gzip}, {" GZIP\t", ContentCoding::gzip},
      {"deflate", ContentCoding::deflate}, {"Br", ContentCoding::br},   {"zstd", ContentCoding::zstd},
      {"identity", std::nullopt},       {"", std::nullopt},              {"gzip, br", std::nullopt},
      {"compress", std::nullopt},       {"g zip", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_coding(c.token), c.want) << c.token;
}

struct RoundTrip {
  const char* name;
  ContentCoding coding;
  Wrap wrap;
};

class DecodeRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(DecodeRoundTrip, DecodesWhateverThePieceAndOutputSizes) {
  const auto& p = GetParam();
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, std::size_t{300000}}) {
    const std::string plain = sample_text(size);
    const std::string enc = encode(p.wrap, plain);
    struct Feed {
      std::size_t piece, max_out;
    } feeds[] = {{enc.size() + 1, 1 << 20}, {1, 1 << 20}, {7, 13}, {4096, 1}, {100000, 65536}};
    for (const auto& f : feeds) {
      if (size >= 300000 && (f.piece == 1 || f.max_out == 1)) continue;  // slow, nothing new
      Decoded r = decode_pieces(p.coding, enc, f.piece, f.max_out);
      EXPECT_EQ(r.error, "") << p.name << " size " << size << " piece " << f.piece;
      EXPECT_TRUE(r.bytes == plain) << p.name << " size " << size << " piece " << f.piece;
      EXPECT_LE(r.largest_call, f.max_out);
    }
  }
}

TEST_P(DecodeRoundTrip, TruncatedInputIsAnError) {
  const auto& p = GetParam();
  const std::string enc = encode(p.wrap, sample_text(20000));
  for (std::size_t keep : {std::size_t{1}, enc.size() / 2, enc.size() - 1}) {
    Decoded r = decode_pieces(p.coding, enc.substr(0, keep), 1000, 1 << 20);
    EXPECT_NE(r.error, "") << p.name << " keeping " << keep << " of " << enc.size();
  }
}

TEST_P(DecodeRoundTrip, CorruptInputIsAnError) {
  const auto& p = GetParam();
  std::string enc = encode(p.wrap, sample_text(20000));
  for (std::size_t i = enc.size() / 3; i < enc.size() / 3 + 64; ++i) enc[i] = char(enc[i] ^ 0x5A);
  EXPECT_NE(decode_pieces(p.coding, enc, 1000, 1 << 20).error, "") << p.name;
}

TEST_P(DecodeRoundTrip, ErrorIsFinal) {
  const auto& p = GetParam();
  auto d = make_decoder(p.coding);
  std::string out;
  DecodeStatus st = d->feed(std::string(64, '\xFF'), out, 1024);
  if (st.ok()) st = d->finish(out, 1024);
  ASSERT_FALSE(st.ok()) << p.name;
  EXPECT_FALSE(d->feed(encode(p.wrap, "x"), out, 1024).ok());
  EXPECT_FALSE(d->finish(out, 1024).ok());
}

INSTANTIATE_TEST_SUITE_P(Codings, DecodeRoundTrip,
                         ::testing::Values(RoundTrip{"gzip", ContentCoding::gzip, Wrap::gzip},
                                           RoundTrip{"zlib", ContentCoding::deflate, Wrap::zlib},
                                           RoundTrip{"raw_deflate", ContentCoding::deflate, Wrap::raw_deflate},
                                           RoundTrip{"br", ContentCoding::br, Wrap::br},
                                           RoundTrip{"zstd", ContentCoding::zstd, Wrap::zstd}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Decode, ConcatenatedGzipMembersAndZstdFramesDecodeWhole) {
  for (auto [coding, wrap] : {std::pair{ContentCoding::gzip, Wrap::gzip}, std::pair{ContentCoding::zstd, Wrap::zstd}}) {
    const std::string enc = encode(wrap, "first,") + encode(wrap, "second");
    for (std::size_t piece : {std::size_t{1}, enc.size()}) {
      Decoded r = decode_pieces(coding, enc, piece, 1 << 20);
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.bytes, "first,second");
    }
  }
}

TEST(Decode, DataAfterTheEndIsAnError) {
  struct Case {
    ContentCoding coding;
    Wrap wrap;
  } cases[] = {{ContentCoding::gzip, Wrap::gzip},
               {ContentCoding::deflate, Wrap::zlib},
               {ContentCoding::deflate, Wrap::raw_deflate},
               {ContentCoding::br, Wrap::br},
               {ContentCoding::zstd, Wrap::zstd}};
  for (const auto& c : cases) {
    Decoded r = decode_pieces(c.coding, encode(c.wrap, "body") + "trailing junk", 1 << 20, 1 << 20);
    EXPECT_NE(r.error, "") << coding_name(c.coding);
  }
}

TEST(Decode, OutputLimitHoldsAgainstAnEnormousExpansion) {
  // 16 MiB of zeros compress to a few KiB; each call must stop at the limit.
  const std::string enc = encode(Wrap::gzip, std::string(16 << 20, '\0'));
  ASSERT_LT(enc.size(), 200000u);
  auto d = make_decoder(ContentCoding::gzip);
  std::string out;
  DecodeStatus st = d->feed(enc, out, 1000);
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(st.output_full);
  EXPECT_EQ(out.size(), 1000u);
  EXPECT_LT(st.consumed, enc.size());
}

}  // namespace
}  // namespace kelvo::intercept
