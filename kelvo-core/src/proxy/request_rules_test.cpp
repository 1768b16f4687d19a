// When the request hook may pass by the request rules' coroutine: only while it would do
// nothing, with no rewrite rule and no breakpoint that could hold the request.
#include "proxy/request_rules.h"

#include <gtest/gtest.h>

namespace kelvo::proxy {
namespace {

TEST(RequestRules, IdleOnlyWithNoRuleThatCouldApply) {
  struct Case {
    const char* name;
    bool rewrite, breakpoint, recorded, idle;
  };
  const Case cases[] = {
      {"no rule", false, false, true, true},
      {"a rewrite rule", true, false, true, false},
      {"a breakpoint, recorded", false, true, true, false},
      {"a breakpoint, unrecorded: no hold", false, true, false, true},
      {"a rewrite rule, unrecorded", true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<TrafficState>();
    async::asio::io_context io;
    if (c.rewrite)
      state->rewrite_list.replace_all(true, std::vector<rules::RewriteRule>{{"r", rules::Matcher{"h"}, {}, true}});
    if (c.breakpoint)
      state->breakpoint_list.replace_all(true, std::vector<rules::BreakpointRule>{{"b", rules::Matcher{"h"}, true, false, true}});
    Recorder rec(state, io.get_executor());
    if (c.recorded) rec.begin(flows::FlowMeta{"127.0.0.1:1", "GET", "http", "h", "/", "HTTP/1.1", std::nullopt}, {});
    EXPECT_EQ(request_rules_idle(rec), c.idle);
  }
}

}  // namespace
}  // namespace kelvo::proxy
