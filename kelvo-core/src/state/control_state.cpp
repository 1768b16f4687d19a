#include "state/control_state.h"

namespace kelvo {

ControlState::ControlState() : core_started_at(now_ms()) {}

}  // namespace kelvo
