#include "device/error.h"

#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvo::device {
namespace {

// value() of a failed result throws the error's text rather than reading a value that is not there.
TEST(DeviceResult, ValueOfAFailedResultThrowsItsText) {
  Result<std::string> failed = protocol_error("bad frame");
  EXPECT_THAT([&] { (void)failed.value(); }, ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("bad frame")));
  Result<void> failed_step = io_error("connection reset");
  EXPECT_THROW(failed_step.value(), std::runtime_error);
}

}  // namespace
}  // namespace kelvo::device
