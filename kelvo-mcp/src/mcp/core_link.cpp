#include "mcp/core_link.h"

#include <cstdlib>
#include <variant>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "text/utf8.h"

namespace kelvo::mcp {

namespace asio = async::asio;
using asio::experimental::awaitable_operators::operator||;
using async::as_result;
using async::awaitable;
using Socket = asio::local::stream_protocol::socket;

namespace core_link {

std::string socket_path_from(const char* socket_env, const char* home_env) {
  if (socket_env && text::is_valid_utf8(socket_env)) return socket_env;
  std::string home = (home_env && text::is_valid_utf8(home_env)) ? home_env : "";
  const std::string rest = "Library/Application Support/Kelvo/run/core.sock";
  if (home.empty()) return rest;
  if (home.back() != '/') home += '/';
  return home + rest;
}

std::string socket_path() {
  return socket_path_from(std::getenv("KELVO_MCP_SOCKET"), std::getenv("HOME"));
}

}  // namespace core_link

namespace {

constexpr std::size_t kReadChunk = 8192;

// A request that may already have run in the page must not run there a second time.
bool may_resend_after_sending(std::string_view method) { return method != "wir.evaluate"; }

}  // namespace

struct CoreLink::Conn {
  explicit Conn(Socket s) : sock(std::move(s)) {}
  Socket sock;
  std::string buf;          // bytes read but not yet taken as lines
  std::size_t scanned = 0;  // prefix of buf known to hold no line feed
};

struct CoreLink::Sent {
  bool started = false;    // some bytes of the request line may have reached the service
  bool timed_out = false;  // the write or a reply line passed its limit
};

namespace {

struct LineRead {
  std::string line;
  std::optional<std::string> failure;  // Transport text
};

awaitable<LineRead> read_line(Socket& sock, std::string& buf, std::size_t& scanned) {
  for (;;) {
    const auto pos = buf.find('\n', scanned);
    if (pos != std::string::npos) {
      LineRead out{buf.substr(0, pos), std::nullopt};
      buf.erase(0, pos + 1);
      scanned = 0;
      co_return out;
    }
    scanned = buf.size();
    char chunk[kReadChunk];
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), as_result);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return LineRead{{}, "core closed connection"};
    if (ec) co_return LineRead{{}, ec.message()};
    buf.append(chunk, n);
  }
}

std::string request_line(std::uint64_t id, std::string_view method, const Json& params) {
  Json request = {{"id", id}, {"method", std::string(method)}};
  if (!params.is_null()) request["params"] = params;  // keys sort as id, method, params
  return dump_compact(request);
}

// The reply to request `id` in one line, if the line is that reply.
std::optional<CallResult> reply_for(const std::string& line, std::uint64_t id) {
  ParsedJson parsed = parse_json(line);
  if (!parsed) return std::nullopt;
  const Json* rid = member(*parsed, "id");
  if (!rid || !is_plain_uint(*rid) || rid->get<std::uint64_t>() != id) return std::nullopt;
  if (const Json* err = member(*parsed, "error")) {
    const Json* code = member(*err, "code");
    const Json* message = member(*err, "message");
    return CallResult::fail(CoreLinkError::remote(
        code && code->is_string() ? code->get<std::string>() : "unknown",
        message && message->is_string() ? message->get<std::string>() : ""));
  }
  const Json* result = member(*parsed, "result");
  return CallResult{result ? *result : Json(nullptr), std::nullopt};
}

}  // namespace

CoreLink::CoreLink(async::Executor ex, std::string path, CoreLinkLimits limits)
    : ex_(std::move(ex)), path_(std::move(path)), limits_(limits) {}

CoreLink::~CoreLink() { close(); }

bool CoreLink::connected() const { return conn_ != nullptr; }

void CoreLink::close() {
  if (!conn_) return;
  async::error_code ignored;
  conn_->sock.close(ignored);
  conn_.reset();
}

awaitable<std::optional<CoreLinkError>> CoreLink::connect() {
  asio::local::stream_protocol::endpoint endpoint;
  try {
    endpoint = asio::local::stream_protocol::endpoint(path_);
  } catch (const std::exception&) {
    co_return CoreLinkError::not_running();  // a path the platform cannot hold
  }
  Socket sock(ex_);
  asio::steady_timer timer(ex_, limits_.connect);
  auto done = co_await (sock.async_connect(endpoint, as_result) || timer.async_wait(as_result));
  if (done.index() == 1) co_return CoreLinkError::transport("connect timeout");
  if (auto [ec] = std::get<0>(done); ec) co_return CoreLinkError::not_running();

  close();
  conn_ = std::make_unique<Conn>(std::move(sock));
  const Json hello_params = {{"clientKind", "mcp"}, {"protocolVersion", 1}};
  const std::string_view hello_method = "hello";
  CallResult hello = co_await raw_call(hello_method, hello_params);
  if (!hello.ok()) {
    close();
    if (hello.error->kind == CoreLinkError::Kind::Remote && hello.error->code == "version_mismatch") {
      co_return CoreLinkError::protocol_mismatch();
    }
    co_return hello.error;
  }
  const Json* version = member(hello.value, "protocolVersion");
  const Json* kind = member(hello.value, "acceptedClientKind");
  const bool accepted = version && is_plain_uint(*version) && version->get<std::uint64_t>() == 1 &&
                        kind && kind->is_string() && kind->get_ref<const std::string&>() == "mcp";
  if (!accepted) {
    close();
    co_return CoreLinkError::protocol_mismatch();
  }
  co_return std::nullopt;
}

awaitable<std::optional<CoreLinkError>> CoreLink::ensure_connected() {
  if (conn_) co_return std::nullopt;
  co_return co_await connect();
}

awaitable<CallResult> CoreLink::raw_call(std::string_view method, const Json& params) {
  Sent sent;
  co_return co_await exchange(method, params, sent);
}

awaitable<CallResult> CoreLink::exchange(std::string_view method, const Json& params, Sent& sent) {
  if (!conn_) co_return CallResult::fail(CoreLinkError::not_running());
  const std::uint64_t id = next_id_++;
  const std::string line = request_line(id, method, params) + "\n";

  Conn& conn = *conn_;
  {
    asio::steady_timer timer(ex_, limits_.write);
    auto done = co_await (asio::async_write(conn.sock, asio::buffer(line), as_result) ||
                          timer.async_wait(as_result));
    if (done.index() == 1) {
      sent.started = true;  // unknown how much went out
      sent.timed_out = true;
      co_return CallResult::fail(CoreLinkError::transport("write timeout"));
    }
    auto [ec, n] = std::get<0>(done);
    sent.started = n > 0;
    if (ec) co_return CallResult::fail(CoreLinkError::transport(ec.message()));
  }

  const auto line_limit =
      method == "wir.evaluate" ? limits_.evaluate_reply_line : limits_.reply_line;
  for (int count = 0; count < limits_.reply_count; ++count) {
    asio::steady_timer timer(ex_, line_limit);
    auto done = co_await (read_line(conn.sock, conn.buf, conn.scanned) || timer.async_wait(as_result));
    if (done.index() == 1) {
      sent.timed_out = true;
      co_return CallResult::fail(CoreLinkError::transport("read timeout"));
    }
    LineRead read = std::move(std::get<0>(done));
    if (read.failure) co_return CallResult::fail(CoreLinkError::transport(*read.failure));
    if (!text::is_valid_utf8(read.line)) {
      co_return CallResult::fail(CoreLinkError::transport("stream did not contain valid UTF-8"));
    }
    if (auto reply = reply_for(read.line, id)) co_return std::move(*reply);
  }
  co_return CallResult::fail(CoreLinkError::transport("no matching response within 64 lines"));
}

awaitable<CallResult> CoreLink::call_inner(std::string_view method, const Json& params) {
  // Measured with the longest id, so that a resend's id cannot take it past the limit either.
  const std::size_t longest = request_line(UINT64_MAX, method, params).size();
  if (longest > kMaxRequestLineBytes) co_return CallResult::fail(CoreLinkError::too_large(longest));
  if (auto err = co_await ensure_connected()) co_return CallResult::fail(std::move(*err));
  Sent sent;
  CallResult first = co_await exchange(method, params, sent);
  if (first.ok() || first.error->kind != CoreLinkError::Kind::Transport) co_return first;
  close();
  if (sent.started && !may_resend_after_sending(method)) {
    // The service took the request and is there; it did not answer in time.
    if (sent.timed_out) co_return CallResult::fail(CoreLinkError::timeout());
    co_return first;
  }
  if (auto err = co_await connect()) co_return CallResult::fail(std::move(*err));
  co_return co_await raw_call(method, params);
}

awaitable<CallResult> CoreLink::call_with_deadline(std::string_view method, const Json& params,
                                                   std::chrono::milliseconds limit) {
  asio::steady_timer timer(ex_, limit);
  auto done = co_await (call_inner(method, params) || timer.async_wait(as_result));
  if (done.index() == 1) {
    close();
    co_return CallResult::fail(CoreLinkError::timeout());
  }
  co_return std::move(std::get<0>(done));
}

awaitable<CallResult> CoreLink::call(std::string_view method, const Json& params) {
  co_return co_await call_with_deadline(method, params, limits_.call);
}

}  // namespace kelvo::mcp
