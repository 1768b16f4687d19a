#include "proxy/blocking_pool.h"

namespace kelvo::proxy {

kasync::asio::thread_pool& blocking_pool() {
  static kasync::asio::thread_pool pool(4);
  return pool;
}

}  // namespace kelvo::proxy
