#pragma once
// What the configuration server serves and counts: the profiles the front-end pushed, how
// often they changed (and the last flow before the change), and the generation the last PAC
// fetch saw.
#include <atomic>
#include <cstdint>

#include "async/locked.h"
#include "state/runtime_status.h"

namespace kelvo {

struct ProfileState {
  async::RwLock<ProfileContent> profile_content;
  std::atomic<std::uint64_t> profile_generation{0};
  std::atomic<std::uint64_t> profile_flow_watermark{0};
  std::atomic<std::uint64_t> pac_generation{0};
};

}  // namespace kelvo
