#pragma once
// upstream.probe (methods_probe.cpp): probes an upstream's TLS certificate so that the
// front-end can offer its fingerprint as a pin.
#include "ipc/dispatcher.h"

namespace kelvo::ipc {

void add_probe_methods(MethodTable& table);

}  // namespace kelvo::ipc
