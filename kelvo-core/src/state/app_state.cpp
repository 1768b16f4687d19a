#include "state/app_state.h"

namespace kelvo {

std::shared_ptr<AppState> AppState::create() { return std::make_shared<AppState>(); }

}  // namespace kelvo
