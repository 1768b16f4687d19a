#include "proxy/blocking_pool.h"

#include <boost/asio/thread_pool.hpp>

#include "async/thread_name.h"

namespace kelvo::proxy {

async::asio::thread_pool& blocking_pool() {
  constexpr unsigned kThreads = 4;
  static async::asio::thread_pool pool(kThreads);
  static const bool named = (async::name_pool_threads(pool, kThreads, "blocking"), true);
  (void)named;
  return pool;
}

}  // namespace kelvo::proxy
