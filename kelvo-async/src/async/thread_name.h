#pragma once
// Thread names as top, ps and debuggers show them.
#include <string>
#include <boost/asio/thread_pool.hpp>

#include "async/asio.h"

namespace kelvo::async {

// Names the calling thread; Linux keeps the first 15 bytes.
void name_this_thread(const std::string& name);

// Names the `threads` threads of `pool` "<prefix>-0", "<prefix>-1", ...: each takes one naming
// task and waits there until all have, so no thread takes two. Call it before other work is
// posted, with the pool's exact thread count.
void name_pool_threads(asio::thread_pool& pool, unsigned threads, const std::string& prefix);

}  // namespace kelvo::async
