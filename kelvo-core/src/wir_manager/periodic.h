#pragma once
// A periodic loop for the bridge's background tasks: the first tick at once, then one per
// period until the token is cancelled. Run it on a strand (it races a timer against the token).
#include <chrono>
#include <functional>

#include "async/asio.h"
#include "async/shutdown_token.h"

namespace kelvo::wir_manager {

// A tick that ran long is not made up for: the next one is due a period after the late one.
async::awaitable<void> every(std::chrono::steady_clock::duration period, async::ShutdownToken token,
                              std::function<void()> tick);

}  // namespace kelvo::wir_manager
