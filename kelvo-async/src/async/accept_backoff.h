#pragma once
// What an accept loop does after a failed accept. Out of descriptors, a listener stays readable
// while every accept fails, so retrying at once spins; instead the loop pauses a moment and
// warns at most once a second. Service resumes by itself once descriptors are free again.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "async/asio.h"

namespace kelvo::async {

inline constexpr auto kAcceptPause = std::chrono::milliseconds(50);
inline constexpr auto kAcceptWarnEvery = std::chrono::seconds(1);

class AcceptBackoff {
 public:
  // `warn` gets the error's text, with the count of failures not warned about since the last
  // warning, e.g. "Too many open files (and 19 more failures)".
  explicit AcceptBackoff(std::function<void(const std::string&)> warn) : warn_(std::move(warn)) {}

  // After a failed accept: warns when a second has passed since the last warning, then pauses.
  awaitable<void> failed(const error_code& ec);

 private:
  std::function<void(const std::string&)> warn_;
  std::chrono::steady_clock::time_point last_warning_{};
  std::uint64_t unreported_ = 0;
};

}  // namespace kelvo::async
