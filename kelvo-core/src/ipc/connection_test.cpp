// Connection lifetime through a served socket: lease release, breakpoint notices to the
// lease holder whatever its kind, and the orderly stop after "core.shutdown".
#include <gtest/gtest.h>

#include <thread>

#include "ipc/test_client.h"

namespace kelvo::ipc {
namespace {

using nlohmann::json;
using testing::LineClient;
using testing::TestServer;

bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(Connection, LeaseFollowsTheConnectionAndCarriesNotices) {
  TestServer server;
  auto& coordinator = server.state().breakpoint_coordinator;
  std::optional<std::uint64_t> holder;
  {
    LineClient plain(server.path());  // never says hello, still gets breakpoint notices
    ASSERT_TRUE(plain.call(1, "breakpoint.acquireLease"));
    holder = coordinator.holder();
    ASSERT_TRUE(holder);
    ASSERT_TRUE(coordinator.send_to_lease(R"({"method":"breakpoint.timedOut","params":{"token":4}})"));
    EXPECT_EQ(plain.read_line(), R"({"method":"breakpoint.timedOut","params":{"token":4}})");
  }
  EXPECT_TRUE(eventually([&] { return !coordinator.holder(); }));
  EXPECT_FALSE(coordinator.send_to_lease("x"));

  LineClient next(server.path());
  ASSERT_TRUE(next.call(1, "breakpoint.acquireLease"));
  EXPECT_GT(*coordinator.holder(), *holder);  // ids keep rising
}

TEST(Connection, ShutdownRepliesThenEveryConnectionEnds) {
  TestServer server;
  LineClient other(server.path()), caller(server.path());
  ASSERT_TRUE(other.call(1, "hello", json{{"protocolVersion", 1}}));
  ASSERT_TRUE(caller.send_line(R"({"id":7,"method":"core.shutdown"})"));
  EXPECT_EQ(caller.read_line(), R"({"id":7,"result":{}})");
  EXPECT_TRUE(eventually([&] { return server.state().shutdown_token.is_cancelled(); }));
  EXPECT_TRUE(caller.wait_closed());
  EXPECT_TRUE(other.wait_closed());
  EXPECT_TRUE(eventually([&] { return !server.life().accepting() && server.life().open_connections() == 0; }));
}

}  // namespace
}  // namespace kelvo::ipc
