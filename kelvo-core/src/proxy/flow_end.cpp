#include "proxy/flow_end.h"

#include "proxy/body_tee.h"

namespace kelvo::proxy {

FlowEnd::~FlowEnd() {
  if (armed_.exchange(false)) body_tee::finalize_complete(*state_, flow_id_, body_tee::dropped_error());
}

}  // namespace kelvo::proxy
