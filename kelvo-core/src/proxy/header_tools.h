#pragma once
// Small header and address helpers shared by the request and response paths.
#include <string>
#include <string_view>

#include "intercept/headers.h"
#include "intercept/message.h"
#include "intercept/stream.h"
#include "protocol/messages.h"

namespace kelvo::proxy {

// Removes every "if-none-match" and "if-modified-since", so the upstream answers in full.
void strip_cache_validators(intercept::Headers& h);

// A WebSocket upgrade: the first "connection" lists "upgrade" and the first "upgrade" is
// exactly "websocket" (both ASCII case ignored, visible ASCII and tab only).
bool is_ws_upgrade(const intercept::Headers& h);

// Every "cookie" joined with "; " into one, unless the joined value holds a control character.
void merge_cookie_headers(intercept::Headers& h);

// "host" set to the URI's host, and its port unless that is the scheme's default (no user
// information), unless that is empty or holds a control character.
void set_host_from_authority(intercept::Headers& h, const intercept::Uri& uri);

// `text` as a header value, or "application/octet-stream" when it holds a control character.
std::string header_val(std::string_view text);

// [name, value] pairs: each name once (lower case) with all its values, values as valid UTF-8.
protocol::HeaderPairs headers_vec(const intercept::Headers& h);

// "1.2.3.4" / "::1": the address alone, as the client list keeps it.
std::string ip_text(const intercept::tcp::endpoint& ep);
// "1.2.3.4:5678" / "[::1]:5678".
std::string socket_addr_text(const intercept::tcp::endpoint& ep);

// An HTTP token: a method or a header name (RFC 9110 tchar, at least one).
bool is_token(std::string_view s);

// The path without query of a URI, "/" when empty.
std::string path_or_root(const intercept::Uri& uri);
// The path with query of a URI, "/" when empty.
std::string path_query_or_root(const intercept::Uri& uri);
// The host without port, brackets kept for IPv6; empty without authority.
std::string host_of(const intercept::Uri& uri);

}  // namespace kelvo::proxy
