#include "state/app_state.h"

#include <gtest/gtest.h>

#include "protocol/protocol.h"

using namespace kelvo;

TEST(AppState, FreshSnapshotHasEveryKeyInSortedOrder) {
  auto state = AppState::create();
  {
    auto s = state->runtime_status.write();
    s->proxy_addr = "0.0.0.0:9400";
    s->client_ips = {"10.0.0.2", "10.0.0.10", "10.0.0.2"};
  }
  EXPECT_EQ(protocol::notify("status.changed", state->status_snapshot()),
            R"({"method":"status.changed","params":{"caCertPem":"","caDerB64":"","caDownloadedAt":null,)"
            R"("caFingerprint":"","clientIps":["10.0.0.10","10.0.0.2"],"configAddr":"","flowCount":0,)"
            R"("pacFetchedAt":null,"profilePushedAt":null,"proxyAddr":"0.0.0.0:9400"}})");
}

TEST(AppState, PolicyBitsAndDefaults) {
  auto state = AppState::create();
  EXPECT_EQ(state->mcp_policy_bits.load(), 2);
  EXPECT_EQ(state->mcp_policy(), (McpPolicy{false, true, false, false}));
  state->set_mcp_policy(McpPolicy{false, false, false, false});
  EXPECT_EQ(state->mcp_policy_bits.load(), 0);
  state->set_mcp_policy(McpPolicy{true, false, true, true});
  EXPECT_EQ(state->mcp_policy_bits.load(), 13);
  EXPECT_EQ(state->breakpoint_timeout_ms.load(), 45000u);
  EXPECT_EQ(state->probe_timeout_ms.load(), 10000u);
  EXPECT_EQ(state->resend_timeout_ms.load(), 60000u);
  EXPECT_EQ(state->eval_timeout_ms.load(), 10000u);
  EXPECT_GT(state->core_started_at, 0u);
}

TEST(AppState, EmitWithoutListenerIsLostAndLaterSubscribersSeeOnlyNewLines) {
  auto state = AppState::create();
  state->emit("lost");
  auto sub = state->event_bus.subscribe();
  state->emit("seen");
  EXPECT_EQ(*sub.try_recv().value, "seen");
  EXPECT_FALSE(sub.try_recv().value);
}

// Readers skip a table without its lock only while no rule can apply.
TEST(AppState, RuleTablesAreIdleWhenSwitchedOffOrEmpty) {
  auto state = AppState::create();
  auto& table = state->map_local_list;
  EXPECT_TRUE(table.idle());
  struct Step {
    bool enabled;
    std::size_t rules;
    bool idle;
  };
  for (const Step& s : {Step{true, 1, false}, Step{false, 1, true}, Step{true, 0, true}, Step{true, 2, false}}) {
    rules::MapLocalRule rule;
    rule.id = "r";
    rule.file_path = "/dev/null";
    std::vector<rules::MapLocalRule> rules(s.rules, rule);
    EXPECT_EQ(table.replace_all(s.enabled, rules), s.rules);
    EXPECT_EQ(table.idle(), s.idle) << s.enabled << " " << s.rules;
  }
}
