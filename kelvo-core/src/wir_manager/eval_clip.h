#pragma once
// Turning the inspector's answer to "Runtime.evaluate" into the text a caller sees.
#include <nlohmann/json.hpp>

#include "wir_state/device_cmd.h"

namespace kelvo::wir_manager {

inline constexpr std::size_t kMaxEvalResult = 65536;

// The "result" member of a reply: the value as text, or the exception's description.
wir_state::EvalOutcome clip_eval_result(const nlohmann::json& v);
// A reply with an "error" member: its "message" (or "Error"), always thrown.
wir_state::EvalOutcome eval_error_outcome(const nlohmann::json& error);

}  // namespace kelvo::wir_manager
