#pragma once
// The pool on which the proxy does its blocking work (map-local files, upstream name lookups),
// so that no I/O thread waits on a disk or a resolver.
#include <boost/asio/thread_pool.hpp>

#include "async/asio.h"

namespace kelvo::proxy {

async::asio::thread_pool& blocking_pool();

}  // namespace kelvo::proxy
