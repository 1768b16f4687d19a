#pragma once
// Failures of the upstream client as the user sees them: a stable code with a Chinese message,
// and the plain-text 502 built from it.
#include <system_error>

#include "intercept/error.h"
#include "intercept/message.h"
#include "protocol/messages.h"

namespace kelvo::proxy {

// Walks the causes of a client error (not the error's own text) for a pin refusal, a TLS
// failure or an I/O error; else "upstream_error" with the error's own text.
protocol::FlowError classify_legacy(const intercept::Error& err);

// An I/O error by its portable condition: timed out, connection refused, or anything else.
protocol::FlowError classify_io(const std::error_code& code, std::string_view text);

// 502, "content-type: text/plain; charset=utf-8", body "kelvo: {message} ({code})".
intercept::Response bad_gateway(const protocol::FlowError& error);

}  // namespace kelvo::proxy
