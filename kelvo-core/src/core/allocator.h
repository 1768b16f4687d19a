#pragma once
// Allocator settings for the service's own allocation pattern.

namespace kelvo::core {

// Keeps freed memory of up to a few MiB with the allocator instead of handing it back to the
// system after every use. A reply of many flows or a write batch is allocated, filled and
// freed again and again; with glibc's defaults its pages may be returned each time and
// faulted in anew, which can cost more than building the reply. Call before any thread starts.
// Settings the user gave through GLIBC_TUNABLES are left as they are.
void tune_allocator();

}  // namespace kelvo::core
