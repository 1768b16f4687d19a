#include "intercept/body.h"

#include <boost/asio/thread_pool.hpp>

#include "intercept/body/sources.h"

namespace kelvo::intercept {
namespace asio = async::asio;

Frame Frame::make_data(std::string bytes) {
  Frame f;
  f.kind = Kind::data;
  f.data = std::move(bytes);
  return f;
}

Frame Frame::make_trailers(Headers t) {
  Frame f;
  f.kind = Kind::trailers;
  f.trailers = std::move(t);
  return f;
}

Frame Frame::make_error(Error e) {
  Frame f;
  f.kind = Kind::error;
  f.error = std::move(e);
  return f;
}

// A read started by next_before that outlived its deadline: its frame waits here for the
// next call, so a deadline never loses data. Everything runs on the reader's strand.
struct Pending {
  std::optional<Frame> result;
  asio::steady_timer* waiter = nullptr;
  asio::cancellation_signal cancel;
};

struct Body::State {
  explicit State(std::shared_ptr<BodySource> s) : source(std::move(s)) {}
  ~State() {
    if (pending && !pending->result) pending->cancel.emit(asio::cancellation_type::terminal);
  }
  std::shared_ptr<BodySource> source;
  std::shared_ptr<Pending> pending;
};

Body::Body() = default;
Body::~Body() = default;
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;

Body Body::full(std::string bytes) {
  if (bytes.empty()) return Body();
  return from_source(std::make_unique<FullSource>(std::move(bytes)));
}

Body Body::file(std::string path, asio::thread_pool& pool) {
  return from_source(std::make_unique<FileSource>(std::move(path), pool));
}

Body Body::prefix_then(std::string prefix, Body rest) {
  return from_source(std::make_unique<PrefixThenSource>(std::move(prefix), std::move(rest)));
}

Body Body::from_source(std::unique_ptr<BodySource> source) {
  Body b;
  b.state_ = std::make_shared<State>(std::shared_ptr<BodySource>(std::move(source)));
  return b;
}

Body Body::observed(Body inner, std::shared_ptr<BodyObserver> observer) {
  return from_source(std::make_unique<ObservedSource>(std::move(inner), std::move(observer)));
}


bool Body::is_end() const { return !state_; }

std::optional<std::uint64_t> Body::exact_size() const {
  if (!state_) return 0;
  if (state_->pending) return std::nullopt;
  return state_->source->exact_size();
}

namespace {
Frame from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return Frame::make_error(Error(std::error_code(se.code())));
  } catch (const std::exception& ex) {
    return Frame::make_error(Error(ex.what()));
  }
}

// Waits until the pending read has its frame or `deadline` passes; false on the deadline.
awaitable<bool> wait_pending(Pending& p, std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  while (!p.result) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    asio::steady_timer timer(ex, deadline);
    p.waiter = &timer;
    auto [ec] = co_await timer.async_wait(async::as_result);
    p.waiter = nullptr;
    if (!p.result && ec == asio::error::operation_aborted) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
    }
  }
  co_return true;
}
}  // namespace

awaitable<Frame> Body::next() {
  if (!state_) co_return Frame::make_end();
  auto state = state_;
  Frame f;
  if (state->pending) {
    co_await wait_pending(*state->pending, std::chrono::steady_clock::time_point::max());
    f = std::move(*state->pending->result);
    state->pending.reset();
  } else {
    try {
      Frame got = co_await state->source->next();
      f = std::move(got);
    } catch (...) {
      f = from_exception(std::current_exception());
    }
  }
  if (f.is_last() && state_ == state) state_.reset();
  co_return f;
}

awaitable<std::optional<Frame>> Body::next_before(std::chrono::steady_clock::time_point deadline) {
  if (!state_) co_return Frame::make_end();
  auto state = state_;
  if (!state->pending) {
    auto p = std::make_shared<Pending>();
    state->pending = p;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex, [src = state->source]() -> awaitable<Frame> {
          Frame f = co_await src->next();
          co_return f;
        },
        asio::bind_cancellation_slot(p->cancel.slot(), [p](std::exception_ptr e, Frame f) {
          p->result = e ? from_exception(e) : std::move(f);
          if (p->waiter) p->waiter->cancel();
        }));
  }
  auto pending = state->pending;
  if (!co_await wait_pending(*pending, deadline)) co_return std::nullopt;
  Frame f = std::move(*pending->result);
  state->pending.reset();
  if (f.is_last() && state_ == state) state_.reset();
  co_return f;
}

}  // namespace kelvo::intercept
