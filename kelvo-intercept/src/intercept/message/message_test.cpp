#include "intercept/message.h"

#include <gtest/gtest.h>

namespace kelvo::intercept {
namespace {

TEST(Message, WantsCloseByVersionAndConnectionTokens) {
  struct Case {
    Version version;
    std::vector<std::pair<const char*, const char*>> fields;
    bool close;
  };
  const std::vector<Case> cases = {
      {Version::http_1_1, {}, false},
      {Version::http_1_1, {{"Connection", "Close"}}, true},
      {Version::http_1_1, {{"connection", "keep-alive"}, {"CONNECTION", "upgrade, CLOSE"}}, true},
      {Version::http_1_1, {{"Connection", "keep-alive"}}, false},
      {Version::http_1_1, {{"X-Connection", "close"}}, false},
      {Version::http_1_0, {}, true},
      {Version::http_1_0, {{"Connection", "Keep-Alive"}}, false},
      {Version::http_1_0, {{"Connection", "keep-alive, close"}}, false},
      {Version::http_1_0, {{"Connection", "clos"}}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Request req;
    req.version = cases[i].version;
    for (auto [name, value] : cases[i].fields) req.headers.append_received(name, value);
    EXPECT_EQ(wants_close(req), cases[i].close) << i;
  }
}

}  // namespace
}  // namespace kelvo::intercept
