#include "async/thread_name.h"

#include <pthread.h>

#include <latch>
#include <memory>
#include <boost/asio/thread_pool.hpp>

namespace kelvo::async {

void name_this_thread(const std::string& name) {
  const std::string cut = name.substr(0, 15);
#if defined(__APPLE__)
  pthread_setname_np(cut.c_str());
#else
  pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

void name_pool_threads(asio::thread_pool& pool, unsigned threads, const std::string& prefix) {
  // Shared: a pool thread may still be leaving its wait when this function returns.
  auto all_named = std::make_shared<std::latch>(threads + 1);
  for (unsigned i = 0; i < threads; ++i) {
    asio::post(pool, [all_named, name = prefix + "-" + std::to_string(i)] {
      name_this_thread(name);
      all_named->arrive_and_wait();
    });
  }
  all_named->arrive_and_wait();
}

}  // namespace kelvo::async
