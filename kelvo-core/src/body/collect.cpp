#include "body/collect.h"

#include <algorithm>

namespace kelvo::body {

using intercept::Body;
using intercept::Frame;

intercept::awaitable<CollectResult> collect_inner(Body body, std::size_t cap, std::optional<Deadline> deadline) {
  std::string buf;
  for (;;) {
    Frame f;
    if (deadline) {
      auto got = co_await body.next_before(*deadline);
      if (!got) co_return TimedOut{std::move(buf), std::move(body)};
      f = std::move(*got);
    } else {
      f = co_await body.next();
    }
    switch (f.kind) {
      case Frame::Kind::trailers: break;
      case Frame::Kind::end: co_return Complete{std::move(buf)};
      case Frame::Kind::error: co_return Failed{std::move(buf), std::move(f.error)};
      case Frame::Kind::data: {
        if (buf.size() + f.data.size() <= cap) {
          buf += f.data;
          break;
        }
        // The crossing chunk fills the buffer to cap + 1; its remainder leads the rest.
        const std::size_t take = std::min(f.data.size(), cap + 1 - buf.size());
        buf.append(f.data, 0, take);
        f.data.erase(0, take);
        co_return Capped{std::move(buf), Body::prefix_then(std::move(f.data), std::move(body))};
      }
    }
  }
}

intercept::awaitable<CollectResult> collect_capped(Body body, std::size_t cap) {
  return collect_inner(std::move(body), cap, std::nullopt);
}

intercept::awaitable<CollectResult> collect_capped_deadline(Body body, std::size_t cap, Deadline deadline) {
  return collect_inner(std::move(body), cap, deadline);
}

}  // namespace kelvo::body
