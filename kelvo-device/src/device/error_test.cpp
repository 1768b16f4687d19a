#include "device/error.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace device {
namespace {

// value() of a failed result throws the error's text rather than reading a value that is not there.
TEST(DeviceResult, ValueOfAFailedResultThrowsItsText) {
  Result<std::string> failed = protocol_error("bad frame");
  try {
    (void)failed.value();
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bad frame");
  }
  Result<void> failed_step = io_error("connection reset");
  EXPECT_THROW(failed_step.value(), std::runtime_error);
}

}  // namespace
}  // namespace device
