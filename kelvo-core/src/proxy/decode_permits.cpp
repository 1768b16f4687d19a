#include "proxy/decode_permits.h"

#include <mutex>

namespace kelvo::proxy {
namespace {

std::shared_ptr<kasync::Channel<bool>> channel(const kasync::Executor& ex, std::size_t count) {
  static std::mutex m;
  static std::shared_ptr<kasync::Channel<bool>> ch;
  std::lock_guard lock(m);
  if (!ch) ch = std::make_shared<kasync::Channel<bool>>(ex, count);
  return ch;
}

}  // namespace

DecodePermits::Permit::~Permit() {
  if (ch_) ch_->try_receive([](kasync::error_code, bool) {});
}

kasync::awaitable<DecodePermits::Permit> DecodePermits::acquire(std::size_t count) {
  auto ex = co_await kasync::asio::this_coro::executor;
  auto ch = channel(ex, count);
  co_await ch->async_send(kasync::error_code{}, true, kasync::as_result);
  co_return Permit(std::move(ch));
}

}  // namespace kelvo::proxy
