#pragma once
// Reading HTTP/1.1 messages: heads into the shared message model, bodies as wire bodies that
// stream straight from the connection.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "intercept/http1/conn.h"
#include "intercept/http1/head.h"
#include "intercept/limits.h"
#include "intercept/message.h"
#include "intercept/stream.h"
#include "async/shutdown_token.h"

namespace kelvo::intercept {

struct RequestHeadOptions {
  Limits limits;
  // Until the first byte of the head: at most this long (the keep-alive idle timeout), and no
  // longer than the token stays uncancelled. Then the head must be whole within head_timeout.
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  const async::ShutdownToken* shutdown = nullptr;
};

// Waits, holding no buffer, until the first byte of the next request is there (true), or until
// the idle timeout, the shutdown or the client's close ends the wait (false; `conn` is broken).
awaitable<bool> await_request(Conn& conn, const RequestHeadOptions& opt);

// The next request on `conn`, to be read once its first byte is there (await_request): a
// connection waiting for its next request then holds neither this frame nor a parser. Its body
// (when it has one) is a wire body reading from `conn`. `opt` must outlive the read.
awaitable<std::variant<Request, HeadError>> read_request(std::shared_ptr<ServerConn> conn, const RequestHeadOptions& opt);

// The response to a request with `method`; 1xx answers other than 101 are skipped. The body
// is a wire body (empty when there is none); set `conn->on_body_end` before reading it. `keep_alive` tells whether the
// connection may carry another request once the body has been read whole.
struct ResponseHead {
  Response response;
  bool keep_alive = false;
};
// `upgrade_asked`: the request asked to switch protocols, so a 101 ends the head (else a 101 is
// an invalid response).
awaitable<Result<ResponseHead>> read_response(std::shared_ptr<Conn> conn, std::string_view method, const Limits& limits,
                                              bool upgrade_asked = false);

}  // namespace kelvo::intercept
