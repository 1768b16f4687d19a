#include "proxy/flow_end.h"

#include "proxy/body_tee.h"

namespace kelvo::proxy {

FlowEnd::~FlowEnd() {
  if (armed_.exchange(false)) finalize_complete(*state_, flow_id_, dropped_error());
}

}  // namespace kelvo::proxy
