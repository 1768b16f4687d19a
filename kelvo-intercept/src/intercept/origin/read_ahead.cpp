#include "intercept/origin/read_ahead.h"

#include <optional>

namespace kelvo::intercept {
namespace asio = async::asio;
using async::error_code;

namespace {

// What the reading thread and the consumer share.
struct Pump {
  explicit Pump(const async::Executor& ex) : frames(ex, kReadAheadDepth) {}
  async::Channel<Frame> frames;
  asio::cancellation_signal stop;  // emitted on the reading thread only
};

// Runs on the reading thread; `inner` is dropped there, finished or not.
awaitable<void> pump(std::shared_ptr<Pump> p, Body inner) {
  for (;;) {
    Frame f = co_await inner.next();
    const bool last = f.is_last();
    auto [ec] = co_await p->frames.async_send(error_code{}, std::move(f), async::as_result);
    if (ec || last) co_return;
  }
}

class ReadAheadSource final : public BodySource {
 public:
  ReadAheadSource(Body inner, async::Executor ex, std::function<bool()> hand_over, std::uint64_t inline_bytes)
      : inner_(std::move(inner)), ex_(std::move(ex)), hand_over_(std::move(hand_over)), inline_left_(inline_bytes) {}

  ~ReadAheadSource() override {
    if (!pump_) return;
    // A reader waiting to hand on a frame ends with the cancel; one waiting on its source ends
    // with the signal, which must be emitted on its own thread.
    pump_->frames.cancel();
    pump_->frames.close();
    asio::post(ex_, [p = pump_] { p->stop.emit(asio::cancellation_type::terminal); });
  }

  awaitable<Frame> next() override {
    if (pump_) {
      auto [ec, f] = co_await pump_->frames.async_receive(async::as_result);
      // Only the consumer's own cancellation ends the wait (the reading thread hands on its
      // source's failure as a frame): the reader left, which is a drop, not a failure.
      if (ec) co_return Frame::make_error(Error("body read ahead ended", std::make_error_code(std::errc::operation_canceled)));
      if (f.is_data() && size_left_) *size_left_ -= std::min<std::uint64_t>(*size_left_, f.data.size());
      co_return std::move(f);
    }
    Frame f = co_await inner_.next();
    if (f.is_data()) inline_left_ -= std::min<std::uint64_t>(inline_left_, f.data.size());
    if (!f.is_last() && inline_left_ == 0 && hand_over_) start();
    co_return f;
  }

  std::optional<std::uint64_t> exact_size() const override { return pump_ ? size_left_ : inner_.exact_size(); }

 private:
  void start() {
    const bool moved = hand_over_();
    hand_over_ = nullptr;  // asked once; what it holds is let go
    if (!moved) return;
    size_left_ = inner_.exact_size();
    pump_ = std::make_shared<Pump>(ex_);
    asio::co_spawn(ex_, pump(pump_, std::move(inner_)), asio::bind_cancellation_slot(pump_->stop.slot(), asio::detached));
  }

  Body inner_;  // read here until the pump takes it
  async::Executor ex_;
  std::function<bool()> hand_over_;  // until it is asked
  std::uint64_t inline_left_;
  std::shared_ptr<Pump> pump_;
  std::optional<std::uint64_t> size_left_;  // once pumped: what `inner_` said was left, less what came
};

}  // namespace

Body read_ahead(Body inner, async::Executor ex, std::function<bool()> hand_over, std::uint64_t inline_bytes) {
  if (inner.is_end()) return inner;
  return Body::from_source(
      std::make_unique<ReadAheadSource>(std::move(inner), std::move(ex), std::move(hand_over), inline_bytes));
}

}  // namespace kelvo::intercept
