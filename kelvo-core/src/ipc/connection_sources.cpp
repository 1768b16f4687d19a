#include "ipc/connection_sources.h"

#include <random>

namespace kelvo::ipc {

// Not inlined into a coroutine: a thread-local must not be cached across a resumption on
// another thread.
[[gnu::noinline]] SourcePass random_pass() {
  static thread_local std::minstd_rand rng{std::random_device{}()};
  return pass_from(static_cast<unsigned>(rng() % kSourceCount));
}

}  // namespace kelvo::ipc
