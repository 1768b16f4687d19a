#include "transport/stream.h"

#include <poll.h>
#include <sys/socket.h>
#if defined(__APPLE__)
#include <sys/event.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace kelvo::transport {

bool socket_readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool socket_peer_closed(int fd) {
  // The peer's end is seen even behind bytes not read yet (a held request's unread body).
#if defined(POLLRDHUP)
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
#elif defined(__APPLE__)
  const int kq = ::kqueue();
  if (kq >= 0) {
    struct kevent change, got;
    EV_SET(&change, fd, EVFILT_READ, EV_ADD | EV_ONESHOT, 0, 0, nullptr);
    const timespec now{0, 0};
    const int n = ::kevent(kq, &change, 1, &got, 1, &now);
    ::close(kq);
    if (n > 0 && (got.flags & EV_EOF)) return true;
  }
#endif
  char probe;
  const auto n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The timer's handler runs on this coroutine's executor, so it sees `done` set once the write is
// over, and touches the stream only while the write still holds it.
awaitable<error_code> write_within(Stream& out, std::span<const asio::const_buffer> bufs, std::chrono::milliseconds limit) {
  if (limit == std::chrono::milliseconds::max()) co_return co_await out.write(bufs);
  struct Watch {
    bool done = false;
    bool fired = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([watch, &out](error_code ec) {
    if (ec || watch->done) return;
    watch->fired = true;
    out.cancel();
  });
  const auto ec = co_await out.write(bufs);
  watch->done = true;
  timer.cancel();
  if (watch->fired) co_return error_code(asio::error::timed_out);
  co_return ec;
}

awaitable<error_code> write_within(Stream& out, asio::const_buffer buf, std::chrono::milliseconds limit) {
  co_return co_await write_within(out, std::span(&buf, 1), limit);
}

}  // namespace kelvo::transport
