#pragma once
// A stand-in for the service's socket in tests: a thread that accepts connections on a
// temporary Unix socket and answers each request line as a script says (reply, answer late,
// stay silent, send other ids, close).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <boost/asio/use_future.hpp>

#include "async/asio.h"
#include "mcp/json_util.h"

namespace kelvo::mcp::testing {

struct FakeRequest {
  int conn;  // 0 for the first accepted connection, 1 for the next, ...
  std::string line;
  Json json;
  std::string method() const { return json.value("method", ""); }
  std::uint64_t id() const { return json.value("id", std::uint64_t{0}); }
};

struct FakeAction {
  std::vector<std::string> lines;  // written in order
  int delay_ms = 0;                // wait this long before writing them
  bool close = false;              // close the connection afterwards
};

inline std::string reply_line(std::uint64_t id, const Json& result) {
  return dump_compact(Json{{"id", id}, {"result", result}});
}
inline std::string error_line(std::uint64_t id, const std::string& code, const std::string& message) {
  return dump_compact(Json{{"id", id}, {"error", {{"code", code}, {"message", message}}}});
}
inline std::string hello_ok(std::uint64_t id) {
  return reply_line(id, {{"acceptedClientKind", "mcp"}, {"coreVersion", "0.1.0"}, {"pid", 1},
                         {"protocolVersion", 1}});
}

class FakeCore {
 public:
  using Script = std::function<FakeAction(const FakeRequest&)>;

  // `script` sees every request; hello is answered with an accepted "mcp" result unless
  // `script_hello` is set.
  explicit FakeCore(Script script, bool script_hello = false)
      : script_(std::move(script)), script_hello_(script_hello) {
    // Writes to a closed peer, on either side, must fail instead of killing the test.
    std::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/kmcp-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/core.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    ::pipe(wake_);
    thread_ = std::thread([this] { loop(); });
  }

  ~FakeCore() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake();
    thread_.join();
    for (auto& c : conns_) ::close(c.fd);
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    std::filesystem::remove_all(dir_);
  }

  const std::string& path() const { return path_; }

  std::vector<FakeRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<FakeRequest> requests_for(const std::string& method) {
    std::vector<FakeRequest> out;
    for (auto& r : requests()) {
      if (r.method() == method) out.push_back(r);
    }
    return out;
  }
  int accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

  // Closes every open connection and returns once they are closed.
  void close_all() {
    std::unique_lock lock(mu_);
    close_requested_ = true;
    lock.unlock();
    wake();
    lock.lock();
    cv_.wait(lock, [&] { return !close_requested_; });
  }

 private:
  struct Conn {
    int fd;
    int index;
    std::string buf;
  };
  struct Pending {
    std::chrono::steady_clock::time_point at;
    int fd;
    FakeAction action;
  };

  void wake() {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }

  void send(int fd, const FakeAction& a) {
    for (const auto& l : a.lines) {
      std::string bytes = l + "\n";
      (void)!::write(fd, bytes.data(), bytes.size());
    }
    if (a.close) drop(fd);
  }

  void drop(int fd) {
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->fd == fd) {
        ::close(fd);
        conns_.erase(it);
        break;
      }
    }
    std::erase_if(pending_, [&](const Pending& p) { return p.fd == fd; });
  }

  void handle_line(Conn& c, const std::string& line) {
    ParsedJson parsed = parse_json(line);
    FakeRequest req{c.index, line, parsed ? *parsed : Json(nullptr)};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    FakeAction a = (!script_hello_ && req.method() == "hello") ? FakeAction{{hello_ok(req.id())}}
                                                               : script_(req);
    if (a.delay_ms > 0) {
      pending_.push_back(
          {std::chrono::steady_clock::now() + std::chrono::milliseconds(a.delay_ms), c.fd, a});
    } else {
      send(c.fd, a);
    }
  }

  void loop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        if (close_requested_) {
          for (auto& c : conns_) ::close(c.fd);
          conns_.clear();
          pending_.clear();
          close_requested_ = false;
          cv_.notify_all();
        }
      }
      int timeout = -1;
      const auto now = std::chrono::steady_clock::now();
      for (auto& p : pending_) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.at - now).count();
        timeout = timeout < 0 ? int(std::max<long long>(ms, 0)) : std::min(timeout, int(std::max<long long>(ms, 0)));
      }
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), timeout);

      const auto later = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < pending_.size();) {
        if (pending_[i].at <= later) {
          Pending p = pending_[i];
          pending_.erase(pending_.begin() + i);
          send(p.fd, p.action);
          i = 0;
        } else {
          ++i;
        }
      }
      if (fds[0].revents & POLLIN) {
        char b[64];
        (void)!::read(wake_[0], b, sizeof b);
      }
      if (fds[1].revents & POLLIN) {
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd >= 0) {
          std::lock_guard lock(mu_);
          conns_.push_back({fd, accepted_++, {}});
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int fd = fds[i].fd;
        char b[8192];
        ssize_t n = ::read(fd, b, sizeof b);
        if (n <= 0) {
          drop(fd);
          continue;
        }
        auto it = std::find_if(conns_.begin(), conns_.end(), [&](auto& c) { return c.fd == fd; });
        if (it == conns_.end()) continue;
        it->buf.append(b, n);
        for (auto pos = it->buf.find('\n'); pos != std::string::npos; pos = it->buf.find('\n')) {
          std::string line = it->buf.substr(0, pos);
          it->buf.erase(0, pos + 1);
          const int index = it->index;
          Conn copy{fd, index, {}};
          handle_line(copy, line);
          it = std::find_if(conns_.begin(), conns_.end(), [&](auto& c) { return c.fd == fd; });
          if (it == conns_.end()) break;  // the script closed it
        }
      }
    }
  }

  Script script_;
  bool script_hello_;
  std::string dir_, path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool close_requested_ = false;
  int accepted_ = 0;
  std::vector<Conn> conns_;
  std::vector<Pending> pending_;
  std::vector<FakeRequest> requests_;
};

// Runs one awaitable to completion on `io` and returns its value.
template <class T>
T run_on(async::asio::io_context& io, async::awaitable<T> a) {
  auto f = async::asio::co_spawn(io, std::move(a), async::asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

}  // namespace kelvo::mcp::testing
