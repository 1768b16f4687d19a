// Reconnect requests on the discovery side.
#include "wir_manager/io_loop.h"

#include <chrono>

#include <gtest/gtest.h>

#include "wir_manager/test_bridge.h"

namespace kelvo::wir_manager {
namespace {

// A request made for a connection that failed just as the device was unplugged and plugged in
// again: the new plug's connect attempt must stay the udid's own.
TEST(ScheduleReconnect, ARequestForAnEarlierPlugLeavesTheNewOneAlone) {
  async::asio::io_context ctx;
  auto state = AppState::create();
  state->inspection_enabled.store(true);
  auto sup = std::make_shared<async::Channel<SupervisorMsg>>(ctx.get_executor(), kChannelCapacity);
  IoContext io{ctx.get_executor(), testing::bridge_of(state), sup, device::UnixAddress{"/nonexistent/mux.sock"}};
  io.book->in_flight["R1"] = 7;
  io.book->udid_by_id[2] = "R1";  // the new plug

  schedule_reconnect(ReconnectReq{"R1", std::chrono::seconds(0), 1}, io);
  EXPECT_TRUE(io.book->current("R1", 7)) << "the new plug's attempt was disowned";
  EXPECT_EQ(io.book->udid_by_id.count(2), 1u);

  // A request for the plug that is current releases it, to be looked for again.
  schedule_reconnect(ReconnectReq{"R1", std::chrono::seconds(0), 2}, io);
  EXPECT_FALSE(io.book->current("R1", 7));
  EXPECT_TRUE(io.book->udid_by_id.empty());
  // The look for the device fails at once, as nothing listens there; a limit keeps a look that
  // hangs from hanging the test.
  ctx.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(ctx.stopped()) << "the look for the device did not end";
}

}  // namespace
}  // namespace kelvo::wir_manager
