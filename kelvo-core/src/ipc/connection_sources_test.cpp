// One pass of the connection task over its sources: every source exactly once, in the same
// cyclic order whatever the start, and every source leads some passes (none is always last).
#include <gtest/gtest.h>

#include <set>

#include "ipc/connection_sources.h"

namespace kelvo::ipc {
namespace {

unsigned index_of(Source s) { return static_cast<unsigned>(s); }

TEST(ConnectionSources, EachPassServesEverySourceOnceInOneCycle) {
  for (unsigned first = 0; first < 2 * kSourceCount; ++first) {
    SCOPED_TRACE(first);
    const SourcePass pass = pass_from(first);
    EXPECT_EQ(index_of(pass.front()), first % kSourceCount);
    std::set<Source> seen(pass.begin(), pass.end());
    EXPECT_EQ(seen.size(), kSourceCount);
    for (unsigned k = 0; k + 1 < kSourceCount; ++k)
      EXPECT_EQ(index_of(pass[k + 1]), (index_of(pass[k]) + 1) % kSourceCount);
  }
  // The request queue, the only source that waits, is a source like the others.
  EXPECT_EQ(pass_from(0).back(), Source::request);
  EXPECT_EQ(pass_from(index_of(Source::request)).front(), Source::request);
}

TEST(ConnectionSources, RandomPassesStartEverywhere) {
  std::set<Source> leaders;
  for (int i = 0; i < 2000 && leaders.size() < kSourceCount; ++i) {
    const SourcePass pass = random_pass();
    EXPECT_EQ(pass, pass_from(index_of(pass.front())));
    leaders.insert(pass.front());
  }
  EXPECT_EQ(leaders.size(), kSourceCount);
}

}  // namespace
}  // namespace kelvo::ipc
