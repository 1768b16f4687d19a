#include "body/decode.h"

#include <gtest/gtest.h>

#include "intercept/testing/decode_test_util.h"

namespace kelvo::body {
namespace {

using intercept::test::encode;
using intercept::test::run;
using intercept::test::Wrap;

TEST(HeaderVal, ControlBytesGiveOctetStream) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"br", "br"},
      {"a\tb", "a\tb"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
      {"", ""},
      {"gzip\n", "application/octet-stream"},
      {std::string("g\0zip", 5), "application/octet-stream"},
      {"\x7f", "application/octet-stream"},
      {"\x1f", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(header_val(c.in), c.want) << c.in;
}

std::optional<std::string> decode(std::string coding, std::string bytes, std::size_t cap) {
  return run([&]() { return decode_in_memory(coding, bytes, cap); });
}

TEST(DecodeInMemory, EachCodingUpToTheCapExactly) {
  const std::string plain(100000, 'k');
  struct Case {
    const char* coding;
    Wrap wrap;
  } cases[] = {{"gzip", Wrap::gzip}, {"x-gzip", Wrap::gzip}, {"deflate", Wrap::zlib},
               {"deflate", Wrap::raw_deflate}, {"br", Wrap::br}, {"zstd", Wrap::zstd}};
  for (const auto& c : cases) {
    const std::string enc = encode(c.wrap, plain);
    EXPECT_EQ(decode(c.coding, enc, plain.size()), plain) << c.coding;
    EXPECT_EQ(decode(c.coding, enc, plain.size() - 1), std::nullopt) << c.coding;
  }
}

TEST(DecodeInMemory, RefusedOrCorruptGivesNothing) {
  const std::string gz = encode(Wrap::gzip, "hello world");
  EXPECT_EQ(decode("compress", gz, 1000), std::nullopt);
  EXPECT_EQ(decode("identity", gz, 1000), std::nullopt);
  EXPECT_EQ(decode("gzip\n", gz, 1000), std::nullopt);
  EXPECT_EQ(decode("gzip", gz.substr(0, gz.size() - 4), 1000), std::nullopt);
  EXPECT_EQ(decode("br", gz, 1000), std::nullopt);
  EXPECT_EQ(decode("gzip", "plain text, not gzip", 1000), std::nullopt);
}

TEST(DecodeInMemory, EnormousExpansionStopsAtTheCap) {
  // 64 MiB of zeros: refused after cap + 1 decoded bytes, without decoding the rest.
  const std::string enc = encode(Wrap::zstd, std::string(64u << 20, '\0'));
  EXPECT_EQ(decode("zstd", enc, 2u << 20), std::nullopt);
}

}  // namespace
}  // namespace kelvo::body
