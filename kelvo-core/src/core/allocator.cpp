#include "core/allocator.h"

#include <cstdlib>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelvo::core {

void tune_allocator() {
#if defined(__GLIBC__)
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t && std::string_view(t).find("malloc.") != std::string_view::npos)
    return;
  // Blocks below this come from, and go back to, the heaps. Setting it also stops glibc from
  // moving the thresholds itself, so the behaviour no longer depends on which large block
  // happened to be freed first.
  constexpr int kKeep = 4 << 20;
  mallopt(M_MMAP_THRESHOLD, kKeep);
  // Free memory at the top of a heap is given back once there is more than this.
  mallopt(M_TRIM_THRESHOLD, kKeep);
#endif
}

}  // namespace kelvo::core
