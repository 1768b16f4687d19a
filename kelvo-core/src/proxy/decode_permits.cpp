#include "proxy/decode_permits.h"

#include <mutex>

namespace kelvo::proxy {
namespace {

std::shared_ptr<async::Channel<bool>> channel(const async::Executor& ex, std::size_t count) {
  static std::mutex m;
  static std::shared_ptr<async::Channel<bool>> ch;
  std::lock_guard lock(m);
  if (!ch) ch = std::make_shared<async::Channel<bool>>(ex, count);
  return ch;
}

}  // namespace

DecodePermits::Permit::~Permit() {
  if (ch_) ch_->try_receive([](async::error_code, bool) {});
}

async::awaitable<DecodePermits::Permit> DecodePermits::acquire(std::size_t count) {
  auto ex = co_await async::asio::this_coro::executor;
  auto ch = channel(ex, count);
  co_await ch->async_send(async::error_code{}, true, async::as_result);
  co_return Permit(std::move(ch));
}

}  // namespace kelvo::proxy
