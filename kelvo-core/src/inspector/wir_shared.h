#pragma once
// The one registry of the Web Inspector bridge behind its one mutex. Every reader and writer
// holds the lock for a short section without waits; nothing that blocks or notifies runs
// inside it.
#include "inspector/registry.h"
#include "kasync/locked.h"

namespace kelvo {

class WirShared {
 public:
  // The guard reaches the registry (`guard->snapshot(...)`); dropping it unlocks. A holder
  // that throws part-way leaves the registry as it was at that point, still usable.
  auto lock() { return registry_.lock(); }

 private:
  kasync::Mutex<Registry> registry_;
};

}  // namespace kelvo
