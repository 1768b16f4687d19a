#include "device/frames.h"

#include <string>

#include <gtest/gtest.h>

#include "wir/plist_io.h"

namespace kelvo::device {
namespace {

Bytes header_le(std::uint32_t total, std::uint32_t version, std::uint32_t type, std::uint32_t tag) {
  Bytes b;
  for (std::uint32_t v : {total, version, type, tag})
    for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  return b;
}

Bytes be_len(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

plist::Dict sample() {
  plist::Dict d;
  d.set("MessageType", "ListDevices");
  d.set("Number", plist::Value::uint(7));
  return d;
}

std::string deep_xml(int levels) {
  std::string s = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (int i = 0; i < levels; ++i) s += "<array>";
  for (int i = 0; i < levels; ++i) s += "</array>";
  return s + "</plist>";
}

TEST(UsbmuxDecoder, RoundTripsAcrossChunks) {
  Bytes wire = concat(encode_usbmux(5, sample()), encode_usbmux(6, sample()));
  UsbmuxDecoder d;
  for (std::size_t i = 0; i < wire.size(); i += 7) {
    d.extend(std::span(wire).subspan(i, std::min<std::size_t>(7, wire.size() - i)));
    if (i + 7 < wire.size() / 2) {
      auto none = d.next();
      ASSERT_TRUE(none.has_value());
      EXPECT_FALSE(none.value());
    }
  }
  for (std::uint32_t tag : {5u, 6u}) {
    auto m = d.next();
    ASSERT_TRUE(m.has_value() && m.value()) << (m.has_value() ? "nothing" : m.error().text());
    EXPECT_EQ(m.value()->tag, tag);
    EXPECT_EQ(m.value()->body, sample());
  }
  EXPECT_EQ(d.buffered(), 0u);
}

struct BadCase {
  const char* name;
  Bytes wire;
  const char* error_part;
};

TEST(UsbmuxDecoder, RefusesHostileFrames) {
  Bytes xml = wir::plist::write_xml(sample());
  Bytes arr = text("<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
  const BadCase cases[] = {
      {"length below header", header_le(8, 1, 8, 1), "below its header"},
      {"over 16 MiB", header_le(16 + 16777217, 1, 8, 1), "too large: 16777217 bytes"},
      {"binary protocol", header_le(16, 0, 3, 1), "not a property list"},
      {"garbage payload", concat(header_le(16 + 3, 1, 8, 1), text("<x>")), "plist error"},
      {"root is an array", concat(header_le(16 + static_cast<std::uint32_t>(arr.size()), 1, 8, 1), arr),
       "root is not a dictionary"},
      {"too deep", concat(header_le(16 + static_cast<std::uint32_t>(deep_xml(600).size()), 1, 8, 1),
                          text(deep_xml(600))), "plist error"},
  };
  for (const auto& c : cases) {
    UsbmuxDecoder d;
    d.extend(c.wire);
    auto r = d.next();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << c.name << ": " << r.error().text();
  }
}

TEST(UsbmuxDecoder, AcceptsExactlyTheLimitOnTheHeader) {
  UsbmuxDecoder d;
  d.extend(header_le(16 + 16777216, 1, 8, 1));
  auto r = d.next();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r.value());
}

TEST(LockdownDecoder, RoundTripsAndRefusesHostileFrames) {
  LockdownDecoder d;
  Bytes wire = encode_lockdown(sample());
  d.extend(std::span(wire).first(3));
  ASSERT_TRUE(d.next().has_value());
  d.extend(std::span(wire).subspan(3));
  auto m = d.next();
  ASSERT_TRUE(m.has_value() && m.value());
  EXPECT_EQ(*m.value(), sample());

  const BadCase cases[] = {
      {"over 16 MiB", be_len(16777217), "lockdown frame too large: 16777217 bytes"},
      {"empty payload", be_len(0), "plist error"},
      {"not a plist", concat(be_len(5), text("\x01\x02\x03\x04\x05")), "plist error"},
      {"too deep", concat(be_len(static_cast<std::uint32_t>(deep_xml(600).size())), text(deep_xml(600))),
       "plist error"},
  };
  for (const auto& c : cases) {
    LockdownDecoder bad;
    bad.extend(c.wire);
    auto r = bad.next();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << c.name << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace kelvo::device
