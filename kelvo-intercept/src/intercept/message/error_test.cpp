#include "intercept/error.h"

#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intercept/origin/session.h"

namespace kelvo::intercept {
namespace {

// value() of a failed result throws the whole chain's text rather than reading a value that is not there.
TEST(InterceptResult, ValueOfAFailedResultThrowsTheChainsText) {
  Result<std::string> failed = Error("connect to a.test:443").caused_by(Error("connection refused"));
  EXPECT_THAT([&] { (void)failed.value(); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("connect to a.test:443: connection refused")));
}

// A send outcome that nobody filled in is a failure, never an empty response that looks sent.
TEST(InterceptResult, AnUnfilledSendOutcomeIsAnError) {
  UpstreamSession::Sent unfilled;
  ASSERT_TRUE(unfilled.response.has_error());
  EXPECT_EQ(unfilled.response.error().to_string(), "no result");
  EXPECT_FALSE(unfilled.retry);
}

}  // namespace
}  // namespace kelvo::intercept
