#pragma once
// Reading a body into memory under a byte cap and an optional deadline, without losing what
// was not read: a cut-short result carries the unread rest, so the caller can still send the
// whole body on (prefix first, then the rest).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "intercept/body.h"

namespace kelvo::body {

using Deadline = std::chrono::steady_clock::time_point;

// The body ended: all of its data bytes.
struct Complete {
  std::string bytes;
};
// The body is longer than the cap: exactly cap + 1 bytes, then everything after them.
struct Capped {
  std::string prefix;
  intercept::Body rest;
};
// The body reported an error: the bytes read before it, and the error.
struct Failed {
  std::string bytes;
  intercept::Error error;
};
// The deadline passed first: what was read (at most cap bytes) and the untouched rest.
struct TimedOut {
  std::string prefix;
  intercept::Body rest;
};

using CollectResult = std::variant<Complete, Capped, Failed, TimedOut>;

// Trailers are dropped. A body of exactly `cap` bytes is Complete.
intercept::awaitable<CollectResult> collect_inner(intercept::Body body, std::size_t cap,
                                                  std::optional<Deadline> deadline);
intercept::awaitable<CollectResult> collect_capped(intercept::Body body, std::size_t cap);
intercept::awaitable<CollectResult> collect_capped_deadline(intercept::Body body, std::size_t cap, Deadline deadline);

}  // namespace kelvo::body
