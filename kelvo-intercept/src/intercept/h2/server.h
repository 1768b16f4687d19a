#pragma once
// The HTTP/2 server of one client connection: every stream is one request, handed with its
// client side (exchange/client_side.h) to the caller's responder (serve.cpp hands it to the
// exchange runner); the answer is streamed back under the client's flow control. Used for intercepted tunnels that chose "h2" and for
// prior-knowledge clients.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "intercept/exchange/client_side.h"
#include "intercept/limits.h"
#include "intercept/message.h"
#include "intercept/stream.h"
#include "async/shutdown_token.h"

namespace kelvo::intercept {

struct H2ServerOptions {
  // A connection without open streams this long is sent GOAWAY and closed.
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  // Header lists (names and values, 32 bytes more per field) above this are answered 431.
  std::size_t max_header_list = kMaxHeaderBytes;
  // Longest wait for the next bytes of a request body, for the client's window to take more of
  // a response, and for a write to the client to finish.
  std::chrono::milliseconds stall_timeout = kStallTimeout;
  // On cancel: GOAWAY, the streams in flight finish, no new ones are taken.
  async::ShutdownToken shutdown;
};

// Answers one stream's request through `side` (answer_request). It runs on the connection's
// executor; `side` lives until it returns. The client resetting the stream or the connection
// ending cancels the answer (its bodies are then dropped); a stream left unanswered is reset.
using H2Responder = std::function<awaitable<void>(Request, ClientSide& side)>;

// Serves `stream` as HTTP/2 until the session ends. `already_read` holds bytes taken off the
// stream before (the preface, when it was peeked). Returns once every stream's work is done.
awaitable<void> serve_h2(std::shared_ptr<Stream> stream, std::string already_read, H2ServerOptions opt,
                         H2Responder respond);

}  // namespace kelvo::intercept
