#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flows/ring.h"

namespace kelvo::flows {
namespace {

std::vector<std::string> contents(const Ring<std::string>& r) {
  std::vector<std::string> out;
  for (const auto& v : r) out.push_back(v);
  return out;
}

// Each step pushes "+x", pops the front ("-") or replaces the front by "x" ("~x"); the ring
// must then hold `after`, front first.
struct RingCase {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> after;
};

void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

class RingOrder : public ::testing::TestWithParam<RingCase> {};

TEST_P(RingOrder, KeepsQueueOrderAcrossWrapAndGrowth) {
  const auto& c = GetParam();
  Ring<std::string> r;
  for (const auto& s : c.steps) {
    if (s == "-") {
      r.pop_front();
    } else if (s[0] == '~') {
      r.replace_front(s.substr(1));
    } else {
      r.push_back(s.substr(1));
    }
  }
  EXPECT_EQ(contents(r), c.after);
  ASSERT_EQ(r.size(), c.after.size());
  for (std::size_t i = 0; i < c.after.size(); ++i) EXPECT_EQ(r[i], c.after[i]) << i;
  if (!c.after.empty()) {
    EXPECT_EQ(r.front(), c.after.front());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RingOrder,
    ::testing::Values(RingCase{"Empty", {}, {}},
                      RingCase{"Grows", {"+a", "+b", "+c"}, {"a", "b", "c"}},
                      RingCase{"PopThenReuseSlot", {"+a", "+b", "-", "+c"}, {"b", "c"}},
                      // Wrapped when full: growth must put the new value after the newest.
                      RingCase{"GrowWhileWrapped", {"+a", "+b", "+c", "-", "+d", "+e"}, {"b", "c", "d", "e"}},
                      RingCase{"DrainAndRefill", {"+a", "-", "+b", "-", "+c"}, {"c"}},
                      RingCase{"SteadyEviction", {"+a", "+b", "+c", "-", "+d", "-", "+e", "-", "+f"}, {"d", "e", "f"}},
                      RingCase{"ReplaceWhenFull", {"+a", "+b", "+c", "~d", "~e"}, {"c", "d", "e"}},
                      RingCase{"ReplaceAllRound", {"+a", "+b", "~c", "~d", "~e", "+f"}, {"d", "e", "f"}},
                      // Slots left free by a pop: the new value still follows the newest.
                      RingCase{"ReplaceWithFreeSlots", {"+a", "+b", "+c", "-", "~d"}, {"c", "d"}},
                      RingCase{"ReplaceTheOnlyOne", {"+a", "~b", "~c"}, {"c"}}),
    [](const auto& info) { return info.param.name; });

TEST(Ring, PopFreesWhatWasNotMovedOutAndClearEmpties) {
  Ring<std::string> r;
  r.push_back(std::string(100, 'x'));
  r.push_back("y");
  r.pop_front();
  EXPECT_EQ(contents(r), std::vector<std::string>{"y"});
  r.clear();
  EXPECT_TRUE(r.empty());
  r.push_back("z");
  EXPECT_EQ(contents(r), std::vector<std::string>{"z"});
}

}  // namespace
}  // namespace kelvo::flows
