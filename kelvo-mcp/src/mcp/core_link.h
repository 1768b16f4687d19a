#pragma once
// The bridge's one connection to the service's socket: the "mcp" handshake, one request
// line for one reply line under fixed time limits, one resend over a new connection, and
// an overall deadline per call.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "async/asio.h"
#include "mcp/json_util.h"
#include "mcp/core_link_error.h"

namespace kelvo::mcp {

namespace core_link {
// KELVO_MCP_SOCKET unchanged, else $HOME joined with the service's default socket path.
std::string socket_path();
// The same rule on given values (absent = unset or not valid Unicode).
std::string socket_path_from(const char* socket_env, const char* home_env);
}  // namespace core_link

// The service's limit on one request line, its line feed not counted; it closes a connection
// that sends a longer one.
inline constexpr std::size_t kMaxRequestLineBytes = 8388608;

struct CoreLinkLimits {
  using ms = std::chrono::milliseconds;
  ms connect{10000};
  ms write{10000};
  ms reply_line{10000};
  // The service itself waits up to 10 s for a page to evaluate; waiting longer lets its own
  // "eval_timeout" answer reach the agent.
  ms evaluate_reply_line{12000};
  int reply_count = 64;
  ms call{15000};
};

// The value of a successful exchange, or why it failed.
struct CallResult {
  Json value;
  std::optional<CoreLinkError> error;
  bool ok() const { return !error; }
  static CallResult fail(CoreLinkError e) { return {nullptr, std::move(e)}; }
};

class CoreLink {
 public:
  CoreLink(async::Executor ex, std::string path, CoreLinkLimits limits = {});
  ~CoreLink();
  CoreLink(const CoreLink&) = delete;
  CoreLink& operator=(const CoreLink&) = delete;

  // Opens a new connection and says "hello" as an "mcp" client.
  async::awaitable<std::optional<CoreLinkError>> connect();
  async::awaitable<std::optional<CoreLinkError>> ensure_connected();
  // One request on the held connection; never closes or replaces it.
  async::awaitable<CallResult> raw_call(std::string_view method, const Json& params);
  // One exchange, resent once over a new connection after a transport failure
  // (except for requests that must never run twice once sent).
  async::awaitable<CallResult> call_inner(std::string_view method, const Json& params);
  async::awaitable<CallResult> call_with_deadline(std::string_view method, const Json& params,
                                                   std::chrono::milliseconds limit);
  async::awaitable<CallResult> call(std::string_view method, const Json& params);

  void close();
  bool connected() const;
  std::uint64_t next_id() const { return next_id_; }
  const std::string& path() const { return path_; }

 private:
  struct Conn;
  struct Sent;  // how far a request got, for the resend decision

  async::awaitable<CallResult> exchange(std::string_view method, const Json& params, Sent& sent);

  async::Executor ex_;
  std::string path_;
  CoreLinkLimits limits_;
  std::uint64_t next_id_ = 1;
  std::unique_ptr<Conn> conn_;
};

}  // namespace kelvo::mcp
