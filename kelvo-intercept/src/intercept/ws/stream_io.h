#pragma once
// A framework `Stream` as the Asio stream that Beast's WebSocket stream runs over (the
// AsyncReadStream and AsyncWriteStream concepts, with Beast's teardown and close hooks).
//
// Beyond the plain mapping it can
// - yield bytes read earlier (what followed the upgrade head in the HTTP reader's buffer)
//   before it reads the stream again;
// - stand in for a handshake that already happened: Beast's client handshake request is
//   swallowed and answered with a 101 made for its key, so a Beast client stream can take over
//   a connection whose real handshake the framework did itself;
// - watch the frame headers of what it reads and call a trip function once for a data frame
//   longer than a limit (Beast checks whole messages only).
//
// Over a plain TCP stream, reads and writes go straight to the socket with Beast's own handler
// (no coroutine per operation: a relayed message is several of them); other streams go
// through their coroutine interface.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>

#include "intercept/stream.h"

namespace kelvo::intercept {

// Tracks WebSocket frame boundaries in a byte stream (header, then payload) to see every
// frame's announced length.
class FrameWatch {
 public:
  FrameWatch(std::uint64_t max_frame, std::function<void()> trip) : max_(max_frame), trip_(std::move(trip)) {}
  void feed(const unsigned char* p, std::size_t n);

 private:
  std::uint64_t max_;
  std::function<void()> trip_;
  unsigned char head_[14] = {};
  std::size_t have_ = 0;
  std::uint64_t skip_ = 0;  // payload bytes of the current frame still to pass
  bool tripped_ = false;
};

// The 'Sec-WebSocket-Accept' value for a 'Sec-WebSocket-Key'.
std::string websocket_accept_for(std::string_view key);

// A read's handler that shows the bytes read to the frame watch first; every association
// (executor, allocator, cancellation slot) is the wrapped handler's.
template <class Handler>
struct WatchedRead {
  Handler handler;
  FrameWatch* watch;
  const unsigned char* data;

  void operator()(error_code ec, std::size_t n) {
    if (watch && n > 0) watch->feed(data, n);
    std::move(handler)(ec, n);
  }
};

class StreamIo {
 public:
  using executor_type = asio::any_io_executor;

  StreamIo(std::shared_ptr<Stream> s, asio::any_io_executor ex)
      : s_(std::move(s)), tcp_(dynamic_cast<TcpStream*>(s_.get())), ex_(std::move(ex)) {}

  executor_type get_executor() const noexcept { return ex_; }
  Stream& stream() { return *s_; }
  const std::shared_ptr<Stream>& shared_stream() const { return s_; }
  // Bytes are waiting to be read (pushed in front, or on the stream).
  bool readable_now() const { return !answer_.empty() || !pending_.empty() || s_->readable_now(); }

  // Yielded by the next reads, before anything from the stream.
  void push_front(std::string bytes) { pending_.insert(0, bytes); }
  // Swallows the next writes (a client handshake request) and answers the first read with a
  // 101 for the key they carried, followed by `after` (bytes read past the real 101).
  void stand_in_for_handshake(std::string after) {
    standing_in_ = true;
    after_ = std::move(after);
  }
  void watch_frames(std::uint64_t max_frame, std::function<void()> trip) {
    watch_ = std::make_unique<FrameWatch>(max_frame, std::move(trip));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      if (asio::buffer_size(*it) > 0) {
        first = *it;
        break;
      }
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buf) {
          if (direct()) {
            auto* data = static_cast<const unsigned char*>(buf.data());
            tcp_->socket().async_read_some(buf, WatchedRead<decltype(handler)>{std::move(handler), watch_.get(), data});
            return;
          }
          asio::co_spawn(ex_, read_op(buf),
                         [h = std::move(handler)](std::exception_ptr, std::pair<error_code, std::size_t> r) mutable {
                           std::move(h)(r.first, r.second);
                         });
        },
        token, first);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    if (direct()) return tcp_->socket().async_write_some(bufs, std::forward<Token>(token));
    std::vector<asio::const_buffer> list;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it)
      if (asio::buffer_size(*it) > 0) list.push_back(*it);
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, std::vector<asio::const_buffer> l) {
          asio::co_spawn(ex_, write_op(std::move(l)),
                         [h = std::move(handler)](std::exception_ptr, std::pair<error_code, std::size_t> r) mutable {
                           std::move(h)(r.first, r.second);
                         });
        },
        token, std::move(list));
  }

 private:
  // Nothing of the stand-in or of the bytes pushed in front is left: operations go to the socket.
  bool direct() const { return tcp_ && !standing_in_ && answer_.empty() && pending_.empty(); }
  awaitable<std::pair<error_code, std::size_t>> read_op(asio::mutable_buffer buf);
  awaitable<std::pair<error_code, std::size_t>> write_op(std::vector<asio::const_buffer> bufs);

  std::shared_ptr<Stream> s_;
  TcpStream* tcp_;  // s_ when it is a plain TCP stream
  asio::any_io_executor ex_;
  std::string pending_;
  bool standing_in_ = false;
  std::string swallowed_;
  std::string after_;
  std::string answer_;  // the stand-in 101 still to be read
  std::unique_ptr<FrameWatch> watch_;
};

// Beast's hooks for ending the connection under a WebSocket stream (found by argument lookup).
void teardown(boost::beast::role_type, StreamIo& io, error_code& ec);
awaitable<void> teardown_stream(StreamIo& io);
template <class Handler>
void async_teardown(boost::beast::role_type, StreamIo& io, Handler&& handler) {
  asio::co_spawn(io.get_executor(), teardown_stream(io),
                 [h = std::forward<Handler>(handler)](std::exception_ptr) mutable { std::move(h)(error_code{}); });
}
void beast_close_socket(StreamIo& io);

}  // namespace kelvo::intercept

template <template <class, class> class Associator, class Handler, class Default>
struct boost::asio::associator<Associator, kelvo::intercept::WatchedRead<Handler>, Default> : Associator<Handler, Default> {
  static typename Associator<Handler, Default>::type get(const kelvo::intercept::WatchedRead<Handler>& h) noexcept {
    return Associator<Handler, Default>::get(h.handler);
  }
  static auto get(const kelvo::intercept::WatchedRead<Handler>& h, const Default& d) noexcept
      -> decltype(Associator<Handler, Default>::get(h.handler, d)) {
    return Associator<Handler, Default>::get(h.handler, d);
  }
};
