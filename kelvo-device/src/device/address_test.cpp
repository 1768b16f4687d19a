#include "device/address.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace kelvo::device {
namespace {

struct Case {
  std::optional<std::string_view> value;
  std::optional<UsbmuxAddress> expected;  // absent: an "usbmuxd addr: " error
};

TEST(UsbmuxAddress, FollowsTheRule) {
  const Case cases[] = {
      {std::nullopt, UnixAddress{"/var/run/usbmuxd"}},
      {"/tmp/fake.sock", UnixAddress{"/tmp/fake.sock"}},
      {"relative/sock", UnixAddress{"relative/sock"}},
      {"127.0.0.1:27015", TcpAddress{"127.0.0.1", 27015}},
      {"[::1]:27015", TcpAddress{"::1", 27015}},
      {"0.0.0.0:0", TcpAddress{"0.0.0.0", 0}},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:12ab", std::nullopt},
      {"localhost:27015", std::nullopt},
      {"::1:27015", std::nullopt},
      {"[::1]27015", std::nullopt},
      {"[127.0.0.1]:1", std::nullopt},
      {"/tmp/with:colon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_usbmux_address(c.value);
    std::string shown(c.value.value_or("(unset)"));
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << shown << ": " << r.error().text();
      EXPECT_EQ(r.value(), *c.expected) << shown;
    } else {
      ASSERT_FALSE(r.has_value()) << shown;
      EXPECT_EQ(r.error().text().rfind("usbmuxd addr: ", 0), 0u) << r.error().text();
      EXPECT_EQ(r.error().kind(), DeviceError::Kind::Address);
    }
  }
}

TEST(UsbmuxAddress, ReadsTheEnvironment) {
  ::setenv("USBMUXD_SOCKET_ADDRESS", "[::1]:9", 1);
  auto tcp = usbmux_address_from_env();
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  auto unset = usbmux_address_from_env();
  ASSERT_TRUE(tcp.has_value() && unset.has_value());
  EXPECT_EQ(to_string(tcp.value()), "[::1]:9");
  EXPECT_EQ(to_string(unset.value()), "/var/run/usbmuxd");
}

}  // namespace
}  // namespace kelvo::device
