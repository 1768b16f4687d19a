#pragma once
// A long body read ahead on another thread: its source's reads (for a TLS connection, the
// decryption) run there while the consumer's thread writes what came before (for a TLS client,
// the encryption), so one large transfer keeps two cores busy instead of one. A short body never
// crosses threads.
#include <cstdint>
#include <functional>

#include "intercept/body.h"

namespace kelvo::intercept {

// The consumer reads this much itself before the rest is read ahead.
inline constexpr std::uint64_t kReadAheadAfter = 1024 * 1024;
// Frames read ahead and not yet taken (for a TLS connection 64 KiB each).
inline constexpr std::size_t kReadAheadDepth = 4;

// `inner`, read on `ex` after its first `inline_bytes`. Every frame reaches the consumer in
// order. Dropping the body stops the reads at once and drops `inner` on `ex`, unfinished, as a
// dropped body is. `hand_over` runs on the consumer's thread just before the reads move: it
// hands what `inner` reads from over to `ex` (a connection runs its I/O on one context, and
// reads from elsewhere would wake that context for every completion), or says false to keep the
// reads where they are.
Body read_ahead(Body inner, async::Executor ex, std::function<bool()> hand_over,
                std::uint64_t inline_bytes = kReadAheadAfter);

}  // namespace kelvo::intercept
