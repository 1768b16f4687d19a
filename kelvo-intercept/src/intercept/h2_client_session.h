#pragma once
// An HTTP/2 connection to an origin, driven by nghttp2 on the executor of its socket (no loop of
// its own): requests are streams of this one session, up to the peer's
// SETTINGS_MAX_CONCURRENT_STREAMS. Callers on other executors hop onto it for every step, so
// the session's state is only ever touched there.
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

#include "intercept/limits.h"
#include "intercept/stream.h"
#include "intercept/upstream_session.h"

struct nghttp2_session;

namespace intercept {

// Most streams one upstream session carries at once, whatever the peer allows.
inline constexpr std::size_t kMaxUpstreamStreams = 100;
// What one stream may buffer, and what the whole session may (the windows given to the peer).
inline constexpr std::int32_t kH2StreamWindow = 1 << 20;
inline constexpr std::int32_t kH2SessionWindow = 16 << 20;
// Frames of a header block after its HEADERS: more means a peer that never ends it.
inline constexpr std::size_t kMaxContinuations = 64;
// Replies (PING and SETTINGS acknowledgements) queued but not sent before the peer is dropped.
inline constexpr std::size_t kMaxQueuedAcks = 100;

class H2ClientSession final : public UpstreamSession, public std::enable_shared_from_this<H2ClientSession> {
 public:
  // Starts the session on `stream`, whose TLS handshake chose "h2".
  static std::shared_ptr<H2ClientSession> start(std::shared_ptr<Stream> stream, Limits limits);
  H2ClientSession(std::shared_ptr<Stream> stream, Limits limits);
  ~H2ClientSession() override;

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
  awaitable<Frame> next_frame(std::shared_ptr<H2Stream> st);
  // Waits on the stream's signal until `deadline`; false when the deadline passed or the wait
  // was cancelled from outside.
  awaitable<bool> wait(H2Stream& st, std::chrono::steady_clock::time_point deadline);
  void cancel_stream(std::shared_ptr<H2Stream> st);  // from any thread: RST_STREAM unless done

  awaitable<void> read_loop(std::shared_ptr<H2ClientSession> self);
  awaitable<void> write_loop(std::shared_ptr<H2ClientSession> self);
  void kick();  // sends what nghttp2 has queued
  void fail_session(const Error& e);
  void stream_done(H2Stream& st);

  std::shared_ptr<Stream> stream_;
  asio::any_io_executor exec_;
  Limits limits_;
  nghttp2_session* ng_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::int32_t goaway_last_ = 0x7fffffff;  // streams above it were never processed
  std::size_t continuations_ = 0;
  bool writing_ = false;
  bool stream_failed_write_ = false;
  bool closing_ = false;  // close once what is queued is written
  bool dead_ = false;     // nothing more is read or accepted
};

}  // namespace intercept
