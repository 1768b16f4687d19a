#include "wir_manager/bridge.h"

#include <cstdlib>
#include <cstring>
#include <thread>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/thread_name.h"
#include "log/log.h"
#include "wir_manager/wir_log.h"
#include "wir_manager/console_batcher.h"
#include "wir_manager/io_loop.h"
#include "wir_manager/page_sweep.h"
#include "wir_manager/supervisor.h"

namespace kelvo::wir_manager {
namespace {

namespace asio = async::asio;

bool io_thread_disabled() {
  const char* v = std::getenv("KELVO_WIR_DISABLE_IO_THREAD");
  return v && std::strcmp(v, "1") == 0;
}

// An address that does not parse never reaches a multiplexer; say so as an unreachable one.
async::awaitable<void> warn_unreachable(std::string why) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    logger()->warn("usbmuxd unavailable: {}; retry in 5s", why);
    timer.expires_after(std::chrono::seconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

WirLife::~WirLife() { stop_and_join(); }

void WirLife::stop_and_join() {
  if (io_) io_->stop();
  if (thread_.joinable()) thread_.join();
  if (work_) work_->join();
}

std::shared_ptr<WirLife> spawn_wir(BridgeHandles bridge, async::Executor main_ex) {
  auto life = std::make_shared<WirLife>();
  auto sup = std::make_shared<async::Channel<SupervisorMsg>>(main_ex, kChannelCapacity);
  auto reconnect = std::make_shared<async::Channel<ReconnectReq>>(main_ex, kChannelCapacity);

  bool started = false;
  if (!io_thread_disabled()) {
    // The thread's context outlives the thread: streams opened on it are handed to the main
    // runtime and may be closed there after the thread has stopped.
    life->io_ = std::make_shared<asio::io_context>(1);
    life->work_ = std::make_unique<asio::thread_pool>(2);  // pair-record keys, off the device thread
    async::name_pool_threads(*life->work_, 2, "wir-keys");
    try {
      life->thread_ = std::thread([io = life->io_, work = life->work_->get_executor(), bridge, sup, reconnect, main_ex] {
        async::name_this_thread("wir-idevice");
        auto address = device::usbmux_address_from_env();
        if (address) {
          IoContext ctx{io->get_executor(), bridge, sup, *address};
          // Device streams live on the main runtime, beside their tasks.
          ctx.stream_home = main_ex;
          ctx.work = work;
          asio::co_spawn(*io, io_thread_main(ctx, reconnect), asio::detached);
        } else {
          asio::co_spawn(*io, warn_unreachable(address.error().text()), asio::detached);
        }
        io->run();
      });
      started = true;
    } catch (const std::system_error& e) {
      logger()->error("wir io thread spawn failed: {}", e.what());
    }
  }
  (void)started;
  // Each on its own strand: their loops race a timer against the shutdown token.
  asio::co_spawn(asio::make_strand(main_ex), run_batcher(bridge), asio::detached);
  asio::co_spawn(asio::make_strand(main_ex), run_sweep(bridge), asio::detached);
  asio::co_spawn(main_ex, run_supervisor(bridge, sup, reconnect), asio::detached);
  if (!started) {
    reconnect->close();
    sup->close();
  }
  return life;
}

}  // namespace kelvo::wir_manager
