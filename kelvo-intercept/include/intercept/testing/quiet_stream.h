#pragma once
// For tests: a stream with no peer behind it. Waits end at once, and there is nothing to
// cancel, shut down or close; a test's stream adds its reads and writes.
#include "intercept/stream.h"

namespace kelvo::intercept::testing {

class QuietStream : public Stream {
 public:
  explicit QuietStream(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  awaitable<error_code> wait_readable() override { co_return error_code(); }
  void cancel() override {}
  awaitable<void> shutdown_send() override { co_return; }
  void close() override {}
  bool is_tls() const override { return false; }
  asio::any_io_executor get_executor() override { return ex_; }

 protected:
  asio::any_io_executor ex_;
};

}  // namespace kelvo::intercept::testing
