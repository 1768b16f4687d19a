#include "proxy/blocking_pool.h"

#include <boost/asio/thread_pool.hpp>

#include "kasync/thread_name.h"

namespace kelvo::proxy {

kasync::asio::thread_pool& blocking_pool() {
  constexpr unsigned kThreads = 4;
  static kasync::asio::thread_pool pool(kThreads);
  static const bool named = (kasync::name_pool_threads(pool, kThreads, "blocking"), true);
  (void)named;
  return pool;
}

}  // namespace kelvo::proxy
