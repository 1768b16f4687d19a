#pragma once
// A streaming body shared by HTTP/1 and HTTP/2: a sequence of frames (data, trailers, then an
// end or an error). Bodies move as chunks and are never gathered into one buffer by the
// framework. A body has one reader at a time and is move-only; dropping it drops whatever it
// still holds (an unread wire body then closes or resets the stream it came from).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <boost/asio/thread_pool.hpp>

#include "async/asio.h"
#include "intercept/error.h"
#include "intercept/headers.h"

namespace kelvo::intercept {

using async::awaitable;

struct Frame {
  enum class Kind { data, trailers, error, end };
  Kind kind = Kind::end;
  std::string data;  // Kind::data: never empty
  Headers trailers;  // Kind::trailers
  Error error;       // Kind::error

  static Frame make_data(std::string bytes);
  static Frame make_trailers(Headers t);
  static Frame make_error(Error e);
  static Frame make_end() { return Frame{}; }

  bool is_data() const { return kind == Kind::data; }
  bool is_trailers() const { return kind == Kind::trailers; }
  bool is_error() const { return kind == Kind::error; }
  bool is_end() const { return kind == Kind::end; }
  // An end or an error: nothing more comes after it.
  bool is_last() const { return kind == Kind::end || kind == Kind::error; }
};

// What a body is made of. Implement it to make a new kind of body, or to wrap one. `next` is called by one task at a time and never again after it returned
// an end or an error. A source that is destroyed before it returned its last frame is being
// dropped unfinished: a wrapper learns it in its destructor.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual awaitable<Frame> next() = 0;
  // Exact count of data bytes still to come, when known (lets writers use a Content-Length).
  virtual std::optional<std::uint64_t> exact_size() const { return std::nullopt; }
};

// Sees every frame of a body as it passes, and learns when the body is dropped unfinished.
class BodyObserver {
 public:
  virtual ~BodyObserver() = default;
  virtual void on_frame(const Frame& f) = 0;
  // The body was destroyed before its end or error frame was read.
  virtual void on_dropped() = 0;
};

class Body {
 public:
  // An empty body: yields the end at once.
  Body();
  ~Body();
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  static Body empty() { return Body(); }
  // One data frame holding `bytes` (none when empty), then the end.
  static Body full(std::string bytes);
  // The file at `path`, read on `pool` in pieces of 4096 bytes; an open or read failure
  // becomes the body's error.
  static Body file(std::string path, async::asio::thread_pool& pool);
  // `prefix` as one data frame, then the data frames of `rest`; trailers of `rest` are
  // dropped, its error is passed on, and the body ends when `rest` ends.
  static Body prefix_then(std::string prefix, Body rest);
  // A body over any source (the wire bodies of connections are made this way).
  static Body from_source(std::unique_ptr<BodySource> source);
  // `inner` with `observer` told of every frame read from it and of an unfinished drop.
  static Body observed(Body inner, std::shared_ptr<BodyObserver> observer);

  // The next frame. After an end or an error every further call yields an end.
  // Cancelling a pending call may lose the frame it was reading: to wait with a time limit
  // use next_before, which loses nothing.
  awaitable<Frame> next();
  // The next frame, or nothing when `deadline` came first; the frame that was on its way
  // then comes with the following call.
  awaitable<std::optional<Frame>> next_before(std::chrono::steady_clock::time_point deadline);

  // Known to yield nothing more than the end (an empty or finished body).
  bool is_end() const;
  // Exact count of data bytes still to come, when known.
  std::optional<std::uint64_t> exact_size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // null: empty or finished
};

}  // namespace kelvo::intercept
