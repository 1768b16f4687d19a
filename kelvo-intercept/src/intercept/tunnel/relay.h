#pragma once
// An untouched byte relay between a client and an upstream, in both directions, with each
// side's end of sending passed on as a half-close.
#include "intercept/http1/conn.h"
#include "intercept/stream.h"
#include "async/shutdown_token.h"

namespace kelvo::intercept {

// Sends `pending` (bytes already read from the client) upstream first. Returns when both
// directions have ended, when either fails, or on shutdown; both streams are closed then.
awaitable<void> relay(Stream& client, ReadBuffer& pending, Stream& upstream,
                      const async::ShutdownToken& shutdown);

}  // namespace kelvo::intercept
