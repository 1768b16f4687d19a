#pragma once
// Test helpers: a blocking line client that keeps its write side open and matches replies by
// id, and an in-process server on a temporary socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "ipc/server.h"
#include "async/runtime.h"
#include "state/app_state.h"

namespace kelvo::ipc::testing {

// The hello lines of a front-end and of an MCP bridge.
constexpr const char* kHelloApp = R"({"id":1,"method":"hello","params":{"protocolVersion":1}})";
constexpr const char* kHelloMcp = R"({"id":1,"method":"hello","params":{"protocolVersion":1,"clientKind":"mcp"}})";

using namespace std::chrono_literals;

class LineClient {
 public:
  explicit LineClient(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineClient(const LineClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Writes all of `bytes`; false when the peer is gone.
  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send_line(std::string_view line) { return send_raw(std::string(line) + "\n"); }

  // The next line, or nothing at the end of input or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (eof_ || !wait_readable(deadline)) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends a request and waits for the reply with its id; other lines are kept for later.
  std::optional<nlohmann::json> call(std::uint64_t id, std::string_view method,
                                     const std::optional<nlohmann::json>& params = std::nullopt) {
    nlohmann::json req = {{"id", id}, {"method", method}};
    if (params) req["params"] = *params;
    if (!send_line(req.dump())) return std::nullopt;
    return reply(id);
  }

  std::optional<nlohmann::json> reply(std::uint64_t id, std::chrono::milliseconds timeout = 5s) {
    return next_matching([id](const nlohmann::json& j) { return j.contains("id") && j["id"] == id; }, timeout);
  }

  // The next notification named `method`, skipping others.
  std::optional<nlohmann::json> notification(std::string_view method, std::chrono::milliseconds timeout = 5s) {
    return next_matching([method](const nlohmann::json& j) { return j.value("method", "") == method; }, timeout);
  }

  // The first line, kept or new, that `match` accepts; lines passed over are kept for later.
  template <class Pred>
  std::optional<nlohmann::json> next_matching(Pred match, std::chrono::milliseconds timeout = 5s) {
    for (auto it = others_.begin(); it != others_.end(); ++it) {
      if (match(*it)) {
        auto r = std::move(*it);
        others_.erase(it);
        return r;
      }
    }
    for (;;) {
      auto line = read_line(timeout);
      if (!line) return std::nullopt;
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_object() && match(j)) return j;
      others_.push_back(std::move(j));
    }
  }

  // True when the service closes the connection (end of input) within `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout = 5s) {
    while (read_line(timeout)) {
    }
    return eof_;
  }

 private:
  bool wait_readable(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  std::deque<nlohmann::json> others_;
};

// A served socket in a temporary folder, with its own runtime and state.
class TestServer {
 public:
  TestServer() : runtime_(2) {
    char tmpl[] = "/tmp/kelvo-ipc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ / "core.sock";
    using async::asio::local::stream_protocol;
    UnixAcceptor acceptor(runtime_.side_io(), stream_protocol::endpoint(path_.string()));
    life_ = spawn_ipc_server(std::move(acceptor), state_);
    runtime_.start();
  }
  ~TestServer() {
    state_->shutdown_token.cancel();
    runtime_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  AppState& state() { return *state_; }
  ServerLife& life() { return *life_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  async::Runtime runtime_;
  std::shared_ptr<AppState> state_ = AppState::create();
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::shared_ptr<ServerLife> life_;
};

}  // namespace kelvo::ipc::testing
