#include "state/app_state.h"

namespace kelvo {

AppState::AppState() : core_started_at(now_ms()) {}

std::shared_ptr<AppState> AppState::create() { return std::make_shared<AppState>(); }

}  // namespace kelvo
