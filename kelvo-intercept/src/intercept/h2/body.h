#pragma once
// Bodies on HTTP/2 streams, for both roles, with flow control as their back-pressure: a
// received body opens its stream's window only as its reader takes the data, and a sent body
// is taken from its source only as fast as the peer's window lets nghttp2 take it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "intercept/body.h"
#include "intercept/h2/connection.h"

namespace kelvo::intercept {

// The receiving end of one stream's body. The session's callbacks push into it; `body()` is the
// one reader, on the connection's executor. What the reader takes is consumed on the stream and
// on the connection, so the peer sends more: what waits unread on one connection is bounded by
// its connection window, whatever its number of streams.
class H2Inbound : public std::enable_shared_from_this<H2Inbound> {
 public:
  H2Inbound(std::weak_ptr<H2Connection> io, std::int32_t stream_id, std::optional<std::uint64_t> length)
      : io_(std::move(io)), id_(stream_id), length_(length) {}
  // What was never read is given back to the connection's window.
  ~H2Inbound();

  // A reader that waits longer than `limit` for the next bytes gets `stalled(what, limit)`.
  void set_stall(std::chrono::milliseconds limit, std::string what) {
    stall_ = limit;
    stall_what_ = std::move(what);
  }

  void push_data(const std::uint8_t* data, std::size_t n);
  void push_trailers(Headers t);
  void finish();          // the peer ended the stream
  void fail(Error e);     // reset, or the session ended first
  void drop();            // the reader is gone: what waits and what comes is consumed at once
  bool dropped() const { return dropped_; }
  bool finished() const { return done_; }
  // Ended with nothing left for a reader: no data, trailers or error.
  bool empty_and_done() const { return done_ && chunks_.empty() && !trailers_ && !error_; }
  // The request asked "Expect: 100-continue": a client that waits for the 100 before sending
  // its body gets it when the body is first read, as on HTTP/1.
  void wants_continue() { wants_continue_ = true; }

  // The body reading from this end; call once.
  Body body();

 private:
  class Source;
  void wake_reader();
  void send_continue();

  std::weak_ptr<H2Connection> io_;
  std::int32_t id_;
  std::optional<std::uint64_t> length_;  // the announced content-length, if any
  std::chrono::milliseconds stall_ = std::chrono::milliseconds::max();
  std::string stall_what_;
  std::deque<std::string> chunks_;
  std::optional<Headers> trailers_;
  std::optional<Error> error_;
  bool done_ = false;     // no more data after `chunks_`
  bool dropped_ = false;  // the reader is gone: data is consumed as it arrives
  bool wants_continue_ = false;
  std::shared_ptr<asio::steady_timer> waiter_;  // the reader's wait; cancelled to wake it
};

// The sending end of one stream's body: the data provider given to nghttp2, fed a frame at a
// time by `put` (or by `pump`, which reads a body into it on the connection's executor). A DATA
// frame's payload is not copied into nghttp2's frame buffer: the read callback only sizes the
// frame, and the send callback copies the payload from the chunks into the connection's write
// batch, behind the frame header.
class H2Outbound {
 public:
  H2Outbound(std::weak_ptr<H2Connection> io, std::int32_t stream_id) : io_(std::move(io)), id_(stream_id) {}

  // Adds the send callback and the frame sizing (each DATA frame, header included, fills one
  // TLS record) to a session's callbacks; H2Connection::make does it for every session.
  static void set_callbacks(nghttp2_session_callbacks* cbs);

  // For nghttp2_submit_response / nghttp2_submit_request; `this` must outlive the stream.
  nghttp2_data_provider provider();
  // A client learns its stream's id from nghttp2_submit_request, after making the provider.
  void set_stream_id(std::int32_t id) { id_ = id; }

  // Hands one frame of the body to nghttp2 (data, trailers, the end, or an error that resets
  // the stream). On the connection's executor.
  void put(Frame f);
  // Enough is waiting for the window: the feeder waits for `on_room` before the next frame.
  bool full() const;
  // Appends the next `n` bytes of what is queued to `out` (n is at most what the read callback
  // gave for the frame); they count as taken from here on.
  void take(std::string& out, std::size_t n);
  // The last frame was put, or the stream is gone.
  bool over() const { return eof_ || failed_; }
  // Called when nghttp2 has taken some of what is queued (the feeder may put more once it is
  // not `full()`), and when the stream is abandoned.
  std::function<void()> on_room;

  // Reads `body` into the provider, keeping at most a little ahead of what nghttp2 has taken.
  // Returns once nghttp2 has taken the body's data (the end or trailers may still be queued).
  // A body error resets the stream, and so does a peer whose window takes nothing for `stall`.
  awaitable<void> pump(Body body, std::chrono::milliseconds stall = std::chrono::milliseconds::max());
  // The stream is gone: the provider gives nothing more and the feeder stops.
  void abandon();

 private:
  static ssize_t read_cb(nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t length,
                         std::uint32_t* flags, nghttp2_data_source* src, void* user);
  ssize_t read(std::size_t length, std::uint32_t* flags);
  static int send_cb(nghttp2_session* s, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                     nghttp2_data_source* src, void* user);
  int send(const std::uint8_t* framehd, std::size_t length, std::size_t padlen);
  void resume();

  std::weak_ptr<H2Connection> io_;
  std::int32_t id_;
  // The body's chunks as they came, not yet taken by nghttp2 (`off_` into the front one):
  // kept apart so that a chunk is copied once, into the DATA frame.
  std::deque<std::string> chunks_;
  std::size_t off_ = 0;
  std::size_t queued_ = 0;  // bytes in `chunks_` past `off_`
  std::size_t sized_ = 0;   // of those, the bytes of DATA frames sized but not yet sent
  std::optional<Headers> trailers_;
  bool eof_ = false;
  bool failed_ = false;
  bool deferred_ = false;
};

}  // namespace kelvo::intercept
