#pragma once
// An HTTP/1.1 connection to an origin: one request at a time, kept for the next one when the
// response was read whole and both sides allow it.
#include <memory>

#include "intercept/headers.h"
#include "intercept/http1/read.h"
#include "intercept/origin/session.h"

namespace kelvo::intercept {

class Http1Session final : public UpstreamSession, public std::enable_shared_from_this<Http1Session> {
 public:
  Http1Session(std::shared_ptr<Stream> stream, HeaderCase header_case, Limits limits)
      : conn_(std::make_shared<Conn>(std::move(stream))), header_case_(header_case), limits_(limits) {}

  // `req` has its hop-by-hop fields removed and its "host" set.
  awaitable<Sent> send(Request& req) override;
  void close() override;
  bool looks_alive(bool can_resend) override;
  bool multiplexed() const override { return false; }
  bool move_to(const asio::any_io_executor& ex) override { return conn_->stream->move_to(ex); }

 private:
  // The request is over: the connection stays for another only when `reusable`.
  void done(bool reusable);

  std::shared_ptr<Conn> conn_;
  HeaderCase header_case_;
  Limits limits_;
  bool used_ = false;  // carried a request before this one
};

}  // namespace kelvo::intercept
