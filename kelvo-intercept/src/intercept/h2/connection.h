#pragma once
// One HTTP/2 connection: drives an nghttp2 session over a `Stream`, on the stream's executor,
// with no event loop of its own. A reader feeds what arrives to nghttp2_session_mem_recv, a
// writer sends what nghttp2_session_mem_send produces and sleeps until `wake()` says there is
// more. Both roles run on it: the server of a client's connection (h2_server) and the client
// of an origin's (h2_origin_session); each makes the session with its own callbacks and user
// data, from `h2_session_options()` of its role's limits.
//
//   1. `auto conn = H2Connection::make(stream, role, callbacks, user, options)` makes the
//      session (with nghttp2's memory from the connection, h2_memory.h, and the callbacks by
//      which an `H2Outbound` sends its DATA frames, added to yours); submit your SETTINGS;
//   2. co_spawn `conn->run()` on the stream's executor (it owns the session);
//   3. per stream: an `H2Outbound` as data provider for the body sent, an `H2Inbound` for the
//      body received (fed from on_data_chunk_recv, ended from on_frame_recv / on_stream_close),
//      then `conn->wake()`. Everything runs on the stream's executor; call nghttp2 only there.
//   4. `run()` returns when the session has nothing left to read or write (GOAWAY exchanged,
//      no streams), when the peer closes, or on a fatal error; `end()` tells which.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nghttp2/nghttp2.h>

#include "intercept/h2/limits.h"
#include "intercept/h2/memory.h"
#include "intercept/stream.h"

namespace kelvo::intercept {

struct H2OptionsDeleter {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};
// The options of a session of the role with `limits`: window updates only as bodies are read,
// a cap on queued PING/SETTINGS answers, bounded CONTINUATION chains.
std::unique_ptr<nghttp2_option, H2OptionsDeleter> h2_session_options(const H2RoleLimits& limits);

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  enum class Role { server, client };
  // The session of `role` with `callbacks` (to which the DATA frame callbacks are added) and
  // `user` data, over `stream`; null when nghttp2 could not make it.
  static std::shared_ptr<H2Connection> make(std::shared_ptr<Stream> stream, Role role,
                                            nghttp2_session_callbacks* callbacks, void* user,
                                            const nghttp2_option* options);
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;

  nghttp2_session* session() const { return session_; }
  Stream& stream() { return *stream_; }

  // Feeds `already_read` (bytes taken off the stream before, such as a peeked preface), then
  // reads and writes until the session is over. Closes the stream at the end.
  awaitable<void> run(std::string already_read = {});

  // The session has something new to send (a submit, a resumed body, consumed window).
  void wake();
  // `n` bytes of stream `id`'s body were read by its consumer (or given up): the stream's and
  // the connection's windows may open again. The stream may be closed already.
  void consume(std::int32_t id, std::size_t n);
  // While the writer gathers what the session sends: the batch that DATA frames are appended to
  // (their payload copied once, straight from the body's chunks); null otherwise.
  std::string* gathering() { return gathering_; }
  // The batch holds a write's worth: the session pauses until it has gone out.
  bool batch_full() const;
  // Resets stream `id` with `code`, unless the session is over.
  void reset(std::int32_t id, std::uint32_t code);

  // When set, `on_deadline` runs once the deadline passes (for idle connections); a new
  // deadline replaces the old one, time_point::max() clears it.
  void set_deadline(std::chrono::steady_clock::time_point t);
  std::function<void()> on_deadline;
  // A write that has not finished after `limit` ends the connection (a peer that never reads).
  void set_write_stall(std::chrono::milliseconds limit) { write_stall_ = limit; }

  // How the connection ended, once run() has returned.
  struct End {
    bool peer_gone = false;           // the peer closed or the stream failed
    bool write_failed = false;        // of those, a write that failed
    std::error_code error;            // the stream's error, if any
    std::optional<std::string> fatal;  // nghttp2's reason for a session it ended (bad input, floods)
  };
  const End& end() const { return end_; }
  bool peer_gone() const { return end_.peer_gone; }
  // run() has returned: nothing more is read or sent.
  bool ended() const { return ended_; }
  // The bytes of buffers held for reading and writing now: the read buffer, the write batch and
  // the session's frame buffer. None while the connection waits with nothing to send.
  std::size_t buffers_held() const;

 private:
  awaitable<void> reader(std::string already_read);
  void reader_ended(error_code ec);
  awaitable<void> writer();
  awaitable<void> flush_goaway();
  bool feed(const char* data, std::size_t n);  // false on a fatal session error
  // What nghttp2 has queued, up to one batch, appended to `out`; false on a send failure.
  bool gather(std::string& out);
  awaitable<error_code> write(const std::string& out);
  // Reader and writer both wait: what they held for the traffic goes back.
  void release_if_idle();

  H2Connection(std::shared_ptr<Stream> stream, std::unique_ptr<H2Memory> memory);

  std::shared_ptr<Stream> stream_;
  std::unique_ptr<H2Memory> memory_;  // outlives session_ (null: nghttp2's default memory)
  nghttp2_session* session_ = nullptr;
  std::unique_ptr<char[]> read_buffer_;  // held only while bytes are there to read
  std::string batch_;                    // what one write sends; released once nothing is left
  std::string* gathering_ = nullptr;     // the batch being gathered, during gather()
  bool reader_waiting_ = false;
  bool writer_waiting_ = false;
  asio::steady_timer wake_;
  asio::steady_timer deadline_;
  End end_;
  std::chrono::milliseconds write_stall_ = std::chrono::milliseconds::max();
  bool ended_ = false;
};

}  // namespace kelvo::intercept
