#pragma once
// Sending a request again, edited or not, without any proxy client: recorded at once as a new
// flow tagged "resend", then run like a proxied request (rewrites, request breakpoint,
// map-local, the shared upstream client, response transforms) by a detached task.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/asio.h"
#include "protocol/messages.h"
#include "json_read/json_read.h"
#include "state/traffic_state.h"

namespace kelvo::proxy {

struct ResendError {
  std::string code;
  std::string message;
};

// Checks the parameters in order (none of the failures leaves a trace), records the flow,
// announces "flow.began", starts the task on `ex` and returns the flow id. Never waits.
// `repeats` names the recorded flow the request repeats, if the caller says: a body that is
// that flow's request body as stored, when the store kept only part of it, is refused.
std::variant<std::uint64_t, ResendError> start_resend(std::shared_ptr<TrafficState> state, const std::string& method,
                                                      const std::string& url,
                                                      const std::vector<json_read::HeaderPair>& headers,
                                                      const std::string& body_b64, async::Executor ex,
                                                      std::optional<std::uint64_t> repeats = std::nullopt);

}  // namespace kelvo::proxy
