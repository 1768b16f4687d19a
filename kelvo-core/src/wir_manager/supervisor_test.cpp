// The supervisor's back-off after failed or faulted device tasks.
#include <gtest/gtest.h>

#include "wir_manager/supervisor.h"

namespace kelvo::wir_manager {
namespace {

TEST(Backoff, DoublesUpToThirtySeconds) {
  const std::pair<std::uint32_t, int> cases[] = {{0, 1},  {1, 2},  {2, 4},  {3, 8},         {4, 16},
                                                 {5, 30}, {6, 30}, {63, 30}, {64, 30}, {UINT32_MAX, 30}};
  for (auto [n, secs] : cases) EXPECT_EQ(backoff_delay(n).count(), secs) << n;
}

}  // namespace
}  // namespace kelvo::wir_manager
