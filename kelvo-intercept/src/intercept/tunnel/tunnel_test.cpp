#include "intercept/tunnel/tunnel.h"

#include <gtest/gtest.h>

namespace kelvo::intercept {
namespace {

TEST(PinToTunnel, NamesTheTunnelAsItsClientDoes) {
  struct Case {
    const char* tunnel;
    bool tls;
    const char* target;
    const char* want;  // nullptr: the request must not leave its tunnel
  };
  const Case cases[] = {
      {"name.test:443", true, "/p?q", "https://name.test/p?q"},
      {"name.test:443", true, "https://NAME.test:443/abs", "https://name.test/abs"},
      {"name.test:8443", true, "/p", "https://name.test:8443/p"},
      {"name.test:80", false, "/p", "http://name.test/p"},
      {"name.test:80", true, "/p", "https://name.test:80/p"},
      {"[::1]:443", true, "/p", "https://[::1]/p"},
      {"name.test:443", true, "http://name.test/said-http", nullptr},
      {"name.test:443", true, "https://other.test/", nullptr},
  };
  for (const auto& c : cases) {
    RequestContext ctx;
    ctx.tunnel_authority = c.tunnel;
    ctx.tunnel_tls = c.tls;
    auto uri = *Uri::parse(c.target);
    const bool pinned = pin_to_tunnel(uri, ctx);
    EXPECT_EQ(pinned, c.want != nullptr) << c.tunnel << " " << c.target;
    if (pinned) {
      EXPECT_EQ(uri.to_string(), c.want) << c.tunnel << " " << c.target;
    }
  }
}

}  // namespace
}  // namespace kelvo::intercept
