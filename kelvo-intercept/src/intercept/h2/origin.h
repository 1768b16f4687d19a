#pragma once
// An HTTP/2 connection to an origin: the client role on the shared connection driver
// (h2_connection), on the executor of its socket. Requests are streams of this one session, up
// to the peer's SETTINGS_MAX_CONCURRENT_STREAMS. The pool hands it to requests of its own
// I/O context, which touch its state directly; a caller on another executor hops onto it for
// every step, so the session's state is only ever touched there.
//
// Back-pressure: a stream's receive window is given back only as its body is read, so a slow
// reader makes the origin wait instead of the proxy holding the body; a request body is read
// only as fast as the peer's window takes it. Bad input ends the stream (an oversized header
// list) or the session (protocol errors, CONTINUATION without end, PING or SETTINGS floods)
// with the matching error code, never more.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "intercept/h2/connection.h"
#include "intercept/limits.h"
#include "intercept/stream.h"
#include "intercept/origin/session.h"

namespace kelvo::intercept {

class H2OriginSession final : public UpstreamSession, public std::enable_shared_from_this<H2OriginSession> {
 public:
  // Starts the session on `stream`, whose TLS handshake chose "h2".
  static std::shared_ptr<H2OriginSession> start(std::shared_ptr<Stream> stream, Limits limits);
  H2OriginSession(std::shared_ptr<Stream> stream, Limits limits);
  ~H2OriginSession() override;

  // `req` has its hop-by-hop fields removed and its "host" set: that is the ":authority".
  awaitable<Sent> send(Request& req) override;
  // Sends GOAWAY and closes; streams in flight fail.
  void close() override;
  bool multiplexed() const override { return true; }

  struct H2Stream;

 private:
  friend struct H2Callbacks;
  friend class H2ResponseBody;
  using Fields = std::vector<std::pair<std::string, std::string>>;

  awaitable<std::optional<Error>> submit(std::shared_ptr<H2Stream> st, Fields fields, bool has_body);
  awaitable<bool> push(std::shared_ptr<H2Stream> st, Frame frame);
  awaitable<Result<Response>> await_head(std::shared_ptr<H2Stream> st);
  // Waits on the stream's signal until `deadline`; false when the deadline passed or the wait
  // was cancelled from outside.
  awaitable<bool> wait(H2Stream& st, std::chrono::steady_clock::time_point deadline);
  void cancel_stream(std::shared_ptr<H2Stream> st);  // from any thread: RST_STREAM unless done

  // The connection until it ends, then the end of every stream still open.
  awaitable<void> run(std::shared_ptr<H2OriginSession> self);
  void fail_session(const Error& e);
  void stream_done(H2Stream& st);

  std::shared_ptr<Stream> stream_;
  asio::any_io_executor exec_;
  Limits limits_;
  std::shared_ptr<H2Connection> conn_;
  nghttp2_session* ng_ = nullptr;  // the connection's
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::int32_t goaway_last_ = 0x7fffffff;  // streams above it were never processed
  bool closing_ = false;  // GOAWAY sent: the connection ends once what is queued is written
  bool dead_ = false;     // nothing more is read or accepted
};

}  // namespace kelvo::intercept
