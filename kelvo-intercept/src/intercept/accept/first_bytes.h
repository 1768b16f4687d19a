#pragma once
// What a client stream speaks, told from its first bytes.
#include <chrono>
#include <optional>
#include <string_view>

#include "intercept/stream.h"
#include "async/shutdown_token.h"

namespace kelvo::intercept {

struct Conn;

enum class FirstBytes {
  need_more,  // a proper prefix of the HTTP/2 preface so far: read on
  http2,      // the HTTP/2 client preface (prior knowledge)
  http1,      // an ASCII letter: a request line
  tls,        // a TLS handshake record
  other,      // anything else
};

// The HTTP/2 client connection preface.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// `bytes` is what the client sent so far (not empty). "PRI " is enough to tell HTTP/2 from an
// HTTP/1 method; the rest of the preface is checked by the HTTP/2 server.
FirstBytes classify_first_bytes(std::string_view bytes);

// Reads into `conn.buffer` until its first bytes tell what the client speaks (never
// `need_more`), for at most `timeout` and not past `shutdown`. Nothing when the client sent
// nothing in time or went away; a client that ends within a prefix of the preface is `http1`.
awaitable<std::optional<FirstBytes>> read_first_bytes(Conn& conn, std::chrono::milliseconds timeout,
                                                      const async::ShutdownToken* shutdown = nullptr);

}  // namespace kelvo::intercept
