#pragma once
// Placeholder until the inspector registry lands: an empty registry behind one mutex.
#include "kasync/locked.h"

namespace kelvo {

struct Registry {};

class WirShared {
 public:
  auto lock() { return registry_.lock(); }

 private:
  kasync::Mutex<Registry> registry_;
};

}  // namespace kelvo
