#include "intercept/message/final_status.h"

#include <gtest/gtest.h>

namespace kelvo::intercept {
namespace {

TEST(FinalStatus, OnlyWhatAFinalAnswerCanCarryPasses) {
  struct Case {
    unsigned status, written;
  } cases[] = {{0, 502}, {99, 502}, {100, 502}, {101, 502}, {199, 502}, {200, 200},
               {418, 418}, {999, 999}, {1000, 502}};
  for (const auto& c : cases) EXPECT_EQ(final_status(c.status), c.written) << c.status;
}

}  // namespace
}  // namespace kelvo::intercept
