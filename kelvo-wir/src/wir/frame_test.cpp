#include "wir/frame.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wir/plist_io.h"
#include "wir/test_util.h"

namespace kelvo::wir {
namespace {

using testing::bytes_of;
using testing::framed;
using testing::xml_plist;

Bytes header(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

plist::Dict sample_argument() {
  plist::Dict d;
  d.set("WIRConnectionIdentifierKey", "ABC");
  d.set("WIRPageIdentifierKey", plist::Value::uint(7));
  d.set("WIRAutomaticallyPause", false);
  d.set("WIRSocketDataKey", Bytes{1, 2, 3});
  return d;
}

struct DecodeCase {
  const char* name;
  Bytes frame;
  std::optional<std::string> selector;  // expected on success
  std::optional<WirError> error;        // expected on failure
  std::size_t argument_size = 0;
};

std::vector<DecodeCase> decode_cases() {
  plist::Dict root_no_arg;
  root_no_arg.set("__selector", "_rpc_reportSetup:");
  plist::Dict root_string_arg = root_no_arg;
  root_string_arg.set("__argument", "not a dict");
  plist::Dict root_int_selector;
  root_int_selector.set("__selector", plist::Value::uint(5));
  plist::Array array_root{plist::Value("x")};
  Bytes truncated = plist::write_binary(root_no_arg);
  truncated.resize(truncated.size() - 5);
  return {
      {"binary", encode_frame("_rpc_reportIdentifier:", sample_argument()), "_rpc_reportIdentifier:", {}, 4},
      {"binary without argument", framed(plist::write_binary(root_no_arg)), "_rpc_reportSetup:", {}, 0},
      {"binary with string argument", framed(plist::write_binary(root_string_arg)), "_rpc_reportSetup:", {}, 0},
      {"xml", framed(xml_plist("<dict><key>__selector</key><string>_rpc_reportSetup:</string>"
                               "<key>__argument</key><dict><key>k</key><integer>-1</integer></dict></dict>")),
       "_rpc_reportSetup:", {}, 1},
      {"openstep", framed("{ __selector = \"_rpc_reportSetup:\"; __argument = { a = b; c = <0a0b>; }; }"),
       "_rpc_reportSetup:", {}, 2},
      {"empty payload", header(0), {}, WirError::plist("empty property list")},
      {"garbage", framed("\x01\x02\x03 not a plist"), {}, WirError::plist("")},
      {"truncated binary", framed(truncated), {}, WirError::plist("")},
      {"broken xml", framed(xml_plist("<dict><key>__selector</key><string>x</dict>")), {}, WirError::plist("")},
      {"array root", framed(plist::write_binary(array_root)), {}, WirError::malformed("root not dict")},
      {"integer selector", framed(plist::write_binary(root_int_selector)), {}, WirError::malformed("missing __selector")},
      {"openstep no selector", framed("{ __argument = {}; }"), {}, WirError::malformed("missing __selector")},
  };
}

TEST(FrameDecoder, DecodesTableOfFrames) {
  for (auto& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    FrameDecoder d;
    d.extend(c.frame);
    auto r = d.next_frame();
    EXPECT_EQ(d.buffered(), 0u) << "a complete frame is consumed whatever the outcome";
    if (c.selector) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      ASSERT_TRUE(r.value().has_value());
      EXPECT_EQ(r.value()->selector, *c.selector);
      EXPECT_EQ(r.value()->argument.size(), c.argument_size);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), c.error->kind());
      if (c.error->kind() != WirError::Kind::Plist || !c.error->detail().empty())
        EXPECT_EQ(r.error(), *c.error);
      else
        EXPECT_FALSE(r.error().detail().empty());
    }
  }
}

TEST(FrameDecoder, XmlAndBinaryGiveTheSameFrame) {
  auto xml = framed(xml_plist(
      "<dict><key>__selector</key><string>_rpc_applicationSentListing:</string><key>__argument</key><dict>"
      "<key>WIRConnectionIdentifierKey</key><string>ABC</string><key>WIRPageIdentifierKey</key><integer>7</integer>"
      "<key>WIRAutomaticallyPause</key><false/><key>WIRSocketDataKey</key><data>AQID</data></dict></dict>"));
  FrameDecoder a, b;
  a.extend(xml);
  b.extend(encode_frame("_rpc_applicationSentListing:", sample_argument()));
  auto ra = a.next_frame();
  auto rb = b.next_frame();
  ASSERT_TRUE(ra.has_value() && rb.has_value());
  EXPECT_EQ(ra.value()->selector, rb.value()->selector);
  EXPECT_EQ(ra.value()->argument, rb.value()->argument);
}

TEST(FrameDecoder, WaitsForCompleteFrames) {
  FrameDecoder d;
  d.extend(Bytes{0, 0, 0});
  auto r = d.next_frame();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r.value().has_value());
  EXPECT_EQ(d.buffered(), 3u);

  // A frame split over three chunks comes out after the third.
  FrameDecoder s;
  Bytes f = encode_frame("_rpc_reportSetup:", {});
  std::size_t third = f.size() / 3;
  s.extend(std::span(f).first(third));
  EXPECT_FALSE(s.next_frame().value().has_value());
  s.extend(std::span(f).subspan(third, third));
  EXPECT_FALSE(s.next_frame().value().has_value());
  s.extend(std::span(f).subspan(2 * third));
  auto done = s.next_frame();
  ASSERT_TRUE(done.has_value() && done.value().has_value());
  EXPECT_EQ(done.value()->selector, "_rpc_reportSetup:");
}

TEST(FrameDecoder, TwoFramesInOneChunkComeOutOneByOne) {
  Bytes chunk = encode_frame("_rpc_reportSetup:", {});
  Bytes second = encode_frame("_rpc_reportCurrentState:", {});
  chunk.insert(chunk.end(), second.begin(), second.end());
  FrameDecoder d;
  d.extend(chunk);
  EXPECT_EQ(d.next_frame().value()->selector, "_rpc_reportSetup:");
  EXPECT_EQ(d.next_frame().value()->selector, "_rpc_reportCurrentState:");
  EXPECT_FALSE(d.next_frame().value().has_value());
}

TEST(FrameDecoder, ErrorFrameIsConsumedAndNextFrameFollows) {
  Bytes chunk = header(0);
  Bytes next = encode_frame("_rpc_reportSetup:", {});
  chunk.insert(chunk.end(), next.begin(), next.end());
  FrameDecoder d;
  d.extend(chunk);
  EXPECT_EQ(d.next_frame().error().kind(), WirError::Kind::Plist);
  EXPECT_EQ(d.next_frame().value()->selector, "_rpc_reportSetup:");
}

TEST(FrameDecoder, SizeLimitIsCheckedOnTheHeaderAlone) {
  FrameDecoder over;
  over.extend(header(16777217));
  auto r = over.next_frame();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), WirError::too_large(16777217));
  EXPECT_EQ(r.error().to_string(), "wir frame too large: 16777217 bytes");
  EXPECT_EQ(over.next_frame().error(), WirError::too_large(16777217)) << "nothing consumed, same error again";
  EXPECT_EQ(over.buffered(), 4u);

  // Exactly 16 MiB is accepted: an XML payload padded with trailing white space.
  std::string xml = xml_plist("<dict><key>__selector</key><string>big</string></dict>");
  xml.resize(16777216, ' ');
  FrameDecoder at_limit;
  at_limit.extend(framed(xml));
  auto ok = at_limit.next_frame();
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok.value()->selector, "big");
}

TEST(WirError, TextForms) {
  EXPECT_EQ(WirError::too_large(5).to_string(), "wir frame too large: 5 bytes");
  EXPECT_EQ(WirError::plist("bad").to_string(), "wir plist error: bad");
  EXPECT_EQ(WirError::malformed("root not dict").to_string(), "wir malformed frame: root not dict");
}

// value() of a failed result throws the error's text rather than reading a value that is not there.
TEST(WirError, ValueOfAFailedResultThrowsItsText) {
  Result<int> failed = WirError::malformed("no target");
  EXPECT_THAT([&] { (void)failed.value(); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("wir malformed frame: no target")));
}

TEST(EncodeFrame, LengthPrefixAndRoundTrip) {
  Bytes f = encode_frame("_rpc_forwardSocketData:", sample_argument());
  ASSERT_GT(f.size(), 12u);
  std::uint32_t n = std::uint32_t{f[0]} << 24 | std::uint32_t{f[1]} << 16 | std::uint32_t{f[2]} << 8 | f[3];
  EXPECT_EQ(n, f.size() - 4);
  EXPECT_EQ(std::string(f.begin() + 4, f.begin() + 12), "bplist00");
  FrameDecoder d;
  d.extend(f);
  auto r = d.next_frame();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value()->selector, "_rpc_forwardSocketData:");
  EXPECT_EQ(r.value()->argument, sample_argument());
}

}  // namespace
}  // namespace kelvo::wir
