#pragma once
// Limits that tests turn down so that a wait the user sees in seconds takes them milliseconds.
#include "state/traffic_state.h"
#include "wir_state/shared.h"

namespace kelvo::core {

// KELVO_TEST_BREAKPOINT_TIMEOUT_MS, KELVO_TEST_EVAL_TIMEOUT_MS and KELVO_TEST_STALL_TIMEOUT_MS,
// when set to a whole number of milliseconds, replace the breakpoint hold limit, the
// "wir.evaluate" wait (of which the page gets four fifths) and the proxy's limit on a transfer
// that makes no progress (both sides); each one applied is logged as a warning, so a service
// started with one by mistake says so.
void apply_test_limits(TrafficState& traffic, wir_state::Shared& wir);

}  // namespace kelvo::core
