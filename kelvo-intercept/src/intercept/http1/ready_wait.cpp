#include "intercept/http1/ready_wait.h"

namespace kelvo::intercept {

std::shared_ptr<ReadyWait> ReadyWait::begin(Stream& stream, std::function<void(error_code)> on_end) {
  std::shared_ptr<ReadyWait> w(new ReadyWait(stream));
  w->on_end_ = std::move(on_end);
  if (!stream.watch_readable([w](error_code ec) { w->end(ec); })) return nullptr;
  return w;
}

void ReadyWait::end(error_code ec) {
  ended_ = ec;
  if (auto f = std::move(on_end_)) {
    on_end_ = nullptr;
    f(ec);
  }
  if (awaiter_) {
    asio::any_completion_handler<void(error_code)> h(std::move(*awaiter_));
    awaiter_.reset();
    h.get_cancellation_slot().clear();
    std::move(h)(ec);  // this runs on the awaiter's executor already: the stream's
  }
}

awaitable<error_code> ReadyWait::result() {
  if (ended_) co_return *ended_;
  auto self = shared_from_this();  // the awaiter's frame keeps the wait alive
  auto [ec] = co_await asio::async_initiate<decltype(async::as_result), void(error_code)>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([s = stream_](asio::cancellation_type) { s->cancel(); });
        awaiter_.emplace(std::move(handler));
      },
      async::as_result);
  co_return ec;
}

}  // namespace kelvo::intercept
