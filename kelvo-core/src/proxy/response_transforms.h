#pragma once
// The way back of a recorded exchange: status and header rewrites, body replacements after a
// capped, deadlined collect and an in-memory decode, and the response breakpoint.
#include <cstdint>
#include <optional>

#include "intercept/message.h"
#include "proxy/target.h"

namespace kelvo::proxy {

inline constexpr std::size_t kInMemoryCap = 2097152;

struct TransformOutcome {
  intercept::Response response;
  // The response is the 502 of an aborted breakpoint; the flow is already completed.
  bool aborted = false;
};

// `body_usable`: the body may be read into memory for replacements and the breakpoint view.
// Never fails: a problem with the body sends it on, as far as it arrives, unchanged.
awaitable<TransformOutcome> apply_resp_transforms(std::optional<std::uint64_t> flow, intercept::Response resp,
                                                  TrafficState& app, const TargetCtx& target, bool body_usable);

// True when no rule and no breakpoint can touch this response, which is then readied as
// `apply_resp_transforms` would ready it (a status outside 100 to 999 becomes 200): the caller
// may send it on without that coroutine and its copies of the response.
bool passes_untouched(std::optional<std::uint64_t> flow, intercept::Response& resp, TrafficState& app,
                      const TargetCtx& target);

// How the first "content-encoding" makes a body readable: raw text, one known coding, or not at all.
enum class EncodingClass { raw, encoded, other };
EncodingClass classify_encoding(const intercept::Headers& h, std::string& coding);

}  // namespace kelvo::proxy
