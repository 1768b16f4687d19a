#include <gtest/gtest.h>

#include "wir/openstep.h"
#include "wir/plist_guard.h"
#include "wir/plist_io.h"
#include "wir/test_util.h"

namespace kelvo::wir::plist {
namespace {

using wir::testing::bytes_of;

// A binary plist of `n` objects where object i is an array of `width` references to i + 1.
Bytes chained_binary(std::uint32_t n, int width) {
  Bytes b = bytes_of("bplist00");
  std::vector<std::uint32_t> offsets;
  for (std::uint32_t i = 0; i < n; ++i) {
    offsets.push_back(static_cast<std::uint32_t>(b.size()));
    if (i + 1 == n) {
      b.push_back(0x08);  // false
      continue;
    }
    b.push_back(static_cast<std::uint8_t>(0xA0 | width));
    for (int w = 0; w < width; ++w)
      for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>((i + 1) >> s));
  }
  auto table = static_cast<std::uint64_t>(b.size());
  for (auto o : offsets)
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(o >> s));
  Bytes trailer(32, 0);
  trailer[6] = 4;
  trailer[7] = 4;
  for (int i = 0; i < 8; ++i) {
    trailer[8 + i] = static_cast<std::uint8_t>(std::uint64_t{n} >> (56 - 8 * i));
    trailer[24 + i] = static_cast<std::uint8_t>(table >> (56 - 8 * i));
  }
  b.insert(b.end(), trailer.begin(), trailer.end());
  return b;
}

// Small and large dictionaries (a large one finds keys through an index) keep the same rules:
// order of insertion, a set of an existing key replaces in place, a take closes the gap.
TEST(PlistDict, SetFindAndTakeKeepOrderOnEitherSideOfTheIndex) {
  for (std::size_t n : {1u, 2u, 31u, 32u, 33u, 1000u}) {
    SCOPED_TRACE(n);
    Dict d;
    for (std::size_t i = 0; i < n; ++i) d.set("k" + std::to_string(i), Integer{i});
    d.set("k0", "again");  // in place, not appended
    ASSERT_EQ(d.size(), n);
    EXPECT_EQ(d.entries().front().key, "k0");
    EXPECT_EQ(*d.find("k0"), Value("again"));
    EXPECT_EQ(d.find("k"), nullptr);

    EXPECT_TRUE(d.take("k0"));
    EXPECT_FALSE(d.take("k0"));
    std::size_t middle = n / 2;
    if (middle > 0) {
      EXPECT_TRUE(d.take("k" + std::to_string(middle)));
    }
    d.set("new", true);
    std::vector<std::string> expected;
    for (std::size_t i = 1; i < n; ++i)
      if (i != middle) expected.push_back("k" + std::to_string(i));
    expected.push_back("new");
    std::vector<std::string> keys;
    for (const auto& e : d.entries()) keys.push_back(e.key);
    EXPECT_EQ(keys, expected);
    for (std::size_t i = 1; i < n; ++i) {
      const Value* v = d.find("k" + std::to_string(i));
      if (i == middle) {
        EXPECT_EQ(v, nullptr);
      } else if (v == nullptr) {
        ADD_FAILURE() << "k" << i << " lost";
      } else {
        EXPECT_EQ(*v, Value(Integer{i}));
      }
    }
    EXPECT_EQ(*d.find("new"), Value(true));
    Dict copy = d;
    copy.set("new", "changed");
    EXPECT_EQ(*d.find("new"), Value(true)) << "a copy shares its entries";
    EXPECT_EQ(*copy.find("new"), Value("changed"));
    EXPECT_EQ(copy.size(), d.size());
  }
}

TEST(PlistRead, RoundTripsEveryValueTypeInOrder) {
  Dict d;
  d.set("z", "text");
  d.set("a", Integer{~0ull});
  d.set("m", Real{1.5});
  d.set("b", true);
  d.set("d", Bytes{0, 255});
  d.set("l", Array{Value("x"), Value(Dict{})});
  auto r = read_any(write_binary(d));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Value(d));
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->as_dict()->entries()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m", "b", "d", "l"}));
}

TEST(PlistRead, BinaryWithinLimitsIsRead) {
  auto r = read_any(chained_binary(100, 1));
  ASSERT_TRUE(r) << r.error();
}

TEST(PlistRead, RefusesHostileShapes) {
  struct Case {
    const char* name;
    Bytes data;
    std::string error;
  };
  std::string deep_xml = "<plist>";
  for (int i = 0; i < 600; ++i) deep_xml += "<array>";
  // Closing tags inside a comment must not lower the count.
  std::string commented_xml = "<plist><!-- ";
  for (int i = 0; i < 600; ++i) commented_xml += "</array>";
  commented_xml += " -->";
  for (int i = 0; i < 600; ++i) commented_xml += "<array >";
  std::string deep_openstep;
  for (int i = 0; i < 600; ++i) deep_openstep += "(";
  Case cases[] = {
      {"deep binary", chained_binary(600, 1), "property list nests too deeply"},
      {"exponential binary", chained_binary(40, 2), "property list expands to too many objects"},
      {"deep xml", bytes_of(deep_xml), "property list nests too deeply"},
      {"deep xml behind a comment", bytes_of(commented_xml), "property list nests too deeply"},
      {"deep openstep", bytes_of(deep_openstep), "OpenStep property list: nesting too deep at offset 512"},
      {"binary with bad trailer", bytes_of("bplist00 and nothing else that fits a trailer...."),
       "invalid binary property list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_any(c.data);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(PlistRead, CyclicBinaryIsRefused) {
  // One array that holds itself.
  Bytes b = bytes_of("bplist00");
  b.insert(b.end(), {0xA1, 0x00, 0x08});
  Bytes trailer(32, 0);
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = 1;  // one object
  trailer[31] = 10;  // offset table at 10
  b.insert(b.end(), trailer.begin(), trailer.end());
  auto r = read_any(b);
  EXPECT_FALSE(r);
}

// { key: value } with both given as raw string objects (marker byte included).
Bytes one_entry_dict(const Bytes& key, const Bytes& value) {
  Bytes b = bytes_of("bplist00");
  b.insert(b.end(), {0xD1, 0x01, 0x02});
  auto key_at = static_cast<std::uint8_t>(b.size());
  b.insert(b.end(), key.begin(), key.end());
  auto value_at = static_cast<std::uint8_t>(b.size());
  b.insert(b.end(), value.begin(), value.end());
  auto table = static_cast<std::uint8_t>(b.size());
  b.insert(b.end(), {8, key_at, value_at});
  Bytes trailer(32, 0);
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = 3;
  trailer[31] = table;
  b.insert(b.end(), trailer.begin(), trailer.end());
  return b;
}

TEST(PlistRead, NulCharacters) {
  // UTF-16 key "a\0" would trip an assertion inside the library: refused instead.
  auto bad_key = read_any(one_entry_dict({0x62, 0, 'a', 0, 0}, {0x51, 'v'}));
  EXPECT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error(), "dictionary key holds a NUL character");
  // A NUL inside a value is read without failing.
  auto value = read_any(one_entry_dict({0x51, 'k'}, {0x62, 0, 'x', 0, 0}));
  ASSERT_TRUE(value) << value.error();
  EXPECT_TRUE(value->as_dict()->find("k")->as_string());
}

TEST(OpenStep, ReadsTheTextForm) {
  struct Case {
    const char* text;
    Value expected;
  };
  Dict nested;
  nested.set("k", "v");
  Dict root;
  root.set("bare", "word_1.2-x/y:$");
  root.set("quoted key", "a \"b\"\n\t\\");
  root.set("data", Bytes{0x0f, 0xbd, 0x77});
  root.set("list", Array{Value("one"), Value("two")});
  root.set("dict", nested);
  Case cases[] = {
      {"{ bare = word_1.2-x/y:$; \"quoted key\" = \"a \\\"b\\\"\\n\\t\\\\\"; data = <0fbd 77>;\n"
       "  list = (one, \"two\",); /* comment */ dict = { k = v; }; // trailing\n}",
       root},
      {"'single'", Value("single")},
      {"\"\\U00e9\\303\\Ud83d\\Ude00\"", Value("\xC3\xA9\xC3\x83\xF0\x9F\x98\x80")},
      {"\"\\Ud83d alone\"", Value("\xEF\xBF\xBD alone")},
      {"()", Value(Array{})},
      {"<>", Value(Bytes{})},
      {"{}", Value(Dict{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_any(bytes_of(c.text));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(OpenStep, ReportsWhereItStopped) {
  struct Case {
    const char* text;
    const char* error;
  };
  Case cases[] = {
      {"{ a = b }", "OpenStep property list: expected ';' at offset 8"},
      {"{ a b; }", "OpenStep property list: expected '=' at offset 4"},
      {"(a b)", "OpenStep property list: expected ',' or ')' at offset 3"},
      {"\"open", "OpenStep property list: unterminated string at offset 5"},
      {"<0f1>", "OpenStep property list: odd number of hex digits at offset 4"},
      {"<0g>", "OpenStep property list: bad hex digit in data at offset 2"},
      {"a b", "OpenStep property list: unexpected text after the root value at offset 2"},
      {"{ a = ", "OpenStep property list: unexpected end at offset 6"},
      {"   ", "OpenStep property list: empty property list at offset 3"},
      {"{ = b; }", "OpenStep property list: expected a string at offset 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_openstep(c.text);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace kelvo::wir::plist
