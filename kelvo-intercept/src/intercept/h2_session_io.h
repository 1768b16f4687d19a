#pragma once
// Drives one nghttp2 session over a `Stream`, on the stream's executor, with no event loop of
// its own: a reader feeds what arrives to nghttp2_session_mem_recv, a writer sends what
// nghttp2_session_mem_send produces and sleeps until `wake()` says there is more. Neither side
// of HTTP/2 is built in: the owner makes the session with its own callbacks and user data.
//
// A client session uses it the same way as the server does:
//   1. make the session with nghttp2_session_client_new2 (callbacks, user data: your connection
//      object; options from `h2_session_options()` plus your own), submit your SETTINGS;
//   2. `auto io = std::make_shared<H2SessionIo>(stream, session);` and co_spawn `io->run()` on
//      the stream's executor (keep `io` alive while the session is used: it owns the session);
//   3. for each request: nghttp2_submit_request with an `H2Outbound` as data provider (its
//      `pump()` streams the request body) and an `H2Inbound` per stream for the response body
//      (feed it from on_data_chunk_recv, end it from on_frame_recv / on_stream_close), then
//      `io->wake()`. Everything runs on the stream's executor; call nghttp2 only there.
//   4. `run()` returns when the session has nothing left to read or write (GOAWAY exchanged,
//      no streams), when the peer closes, or on a fatal error.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nghttp2/nghttp2.h>

#include "intercept/stream.h"

namespace intercept {

// The options every session of ours starts from: window updates only as bodies are read, a
// small cap on queued PING/SETTINGS answers, bounded CONTINUATION chains and reset rates.
struct H2OptionsDeleter {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};
std::unique_ptr<nghttp2_option, H2OptionsDeleter> h2_session_options();

class H2SessionIo : public std::enable_shared_from_this<H2SessionIo> {
 public:
  // Takes `session` over (deleted with this object).
  H2SessionIo(std::shared_ptr<Stream> stream, nghttp2_session* session);
  ~H2SessionIo();
  H2SessionIo(const H2SessionIo&) = delete;

  nghttp2_session* session() const { return session_; }
  Stream& stream() { return *stream_; }

  // Feeds `already_read` (bytes taken off the stream before, such as a peeked preface), then
  // reads and writes until the session is over. Closes the stream at the end.
  awaitable<void> run(std::string already_read = {});

  // The session has something new to send (a submit, a resumed body, consumed window).
  void wake();
  // `n` bytes of stream `id`'s body arrived: the connection's window opens at once, so that a
  // body nobody reads holds up only its own stream.
  void received(std::size_t n);
  // `n` bytes of stream `id`'s body were read by its consumer: its stream window may open again.
  void consume(std::int32_t id, std::size_t n);

  // When set, `on_deadline` runs once the deadline passes (for idle connections); a new
  // deadline replaces the old one, time_point::max() clears it.
  void set_deadline(std::chrono::steady_clock::time_point t);
  std::function<void()> on_deadline;

  // The peer closed or the stream failed (as opposed to an orderly end of the session).
  // run() has returned: nothing more is read or sent.
  bool ended() const { return ended_; }

 private:
  awaitable<void> reader(std::string already_read);
  awaitable<void> writer();
  awaitable<void> deadline_watch();
  bool feed(const char* data, std::size_t n);  // false on a fatal session error

  std::shared_ptr<Stream> stream_;
  nghttp2_session* session_;
  asio::steady_timer wake_;
  asio::steady_timer deadline_;
  bool ended_ = false;
  bool fatal_ = false;
};

}  // namespace intercept
