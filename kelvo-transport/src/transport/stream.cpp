#include "transport/stream.h"

#include <poll.h>
#include <sys/socket.h>
#if defined(__APPLE__)
#include <sys/event.h>
#include <unistd.h>
#endif

#include <cerrno>

namespace transport {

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

}  // namespace transport
