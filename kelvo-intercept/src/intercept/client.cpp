#include "intercept/client.h"


#include <map>
#include <mutex>

#include "intercept/connector.h"
#include "intercept/framing.h"
#include "intercept/http1_read.h"
#include "intercept/http1_write.h"

namespace intercept {
namespace {
using Clock = std::chrono::steady_clock;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A plain TCP connection that became readable while idle was closed by the server (or sent
// something unasked): either way it cannot carry a request.
bool looks_alive(Conn& c) {
  if (c.stream->is_tls()) return true;  // TLS may have post-handshake records pending
  return !c.stream->readable_now();
}

struct Idle {
  std::shared_ptr<Conn> conn;
  Clock::time_point since;
};
}  // namespace

void remove_hop_by_hop(Headers& h) {
  std::vector<std::string> listed;
  for (auto v : h.get_all("connection")) {
    while (true) {
      auto comma = v.find(',');
      auto token = trim(v.substr(0, comma));
      if (!token.empty()) listed.push_back(lower_name(token));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  for (const auto& name : listed)
    if (name != "transfer-encoding" && name != "content-length") h.remove(name);
  for (auto name : {"connection", "keep-alive", "proxy-connection", "proxy-authorization", "proxy-authenticate", "te",
                    "trailer", "upgrade"})
    h.remove(name);
}

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  explicit Impl(ClientConfig c) : cfg(std::move(c)), tls(make_client_tls_context(cfg.verifier)), connector(cfg, tls) {}

  std::uint64_t generation() const { return cfg.policy_generation ? cfg.policy_generation() : 0; }

  std::shared_ptr<Conn> checkout(const std::string& key) {
    const auto current = generation();
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      Idle entry = std::move(list.back());
      list.pop_back();
      if (entry.conn->policy_generation == current && Clock::now() - entry.since < cfg.pool_idle_timeout &&
          looks_alive(*entry.conn))
        return entry.conn;
      entry.conn->stream->close();
    }
    return nullptr;
  }

  void checkin(const std::string& key, std::shared_ptr<Conn> conn) {
    if (conn->broken || conn->buffer.size() > 0) return;
    if (conn->policy_generation != generation()) {
      conn->stream->close();
      return;
    }
    std::lock_guard lock(mu);
    auto& list = idle[key];
    list.push_back({std::move(conn), Clock::now()});
    if (list.size() > cfg.max_idle_per_origin) {
      list.front().conn->stream->close();
      list.erase(list.begin());
    }
  }

  ClientConfig cfg;
  std::shared_ptr<asio::ssl::context> tls;
  Connector connector;
  mutable std::mutex mu;
  std::map<std::string, std::vector<Idle>> idle;
};

Client::Client(asio::any_io_executor, ClientConfig cfg) : impl_(std::make_shared<Impl>(std::move(cfg))) {}

std::size_t Client::idle_connections() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [k, v] : impl_->idle) n += v.size();
  return n;
}

awaitable<Result<Response>> Client::send(Request req) {
  auto impl = impl_;
  if (!req.uri.has_authority() || req.uri.host().empty())
    co_return Error("request URI has no authority to forward to: " + req.uri.to_string());
  const bool https = iequals(req.uri.scheme, "https");
  if (!https && !iequals(req.uri.scheme, "http"))
    co_return Error("unsupported scheme \"" + req.uri.scheme + "\" in " + req.uri.to_string());
  Origin origin;
  origin.tls = https;
  std::string_view host = req.uri.host();
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  origin.host = std::string(host);
  auto port = req.uri.port_or_default();
  if (!port || *port == 0) co_return Error("invalid port in " + req.uri.to_string());
  origin.port = *port;
  // Pooled per origin and per I/O context: a connection reused on the thread that runs its
  // socket costs no wake-up of another thread for every read and write.
  auto here = co_await asio::this_coro::executor;
  const auto key = origin.key() + "#" + std::to_string(reinterpret_cast<std::uintptr_t>(&asio::query(here, asio::execution::context)));

  remove_hop_by_hop(req.headers);
  req.headers.remove("expect");  // a proxy answers "100-continue" itself and streams the body at once
  if (!req.headers.contains("host"))
    req.headers.fields().insert(req.headers.fields().begin(), HeaderField{"host", {}, req.uri.host_header()});
  auto framing = plan_framing(req.headers, req.body, {.no_body = false, .is_request = true, .peer_http11 = true});
  std::string target = req.uri.path_and_query.empty() ? "/" : req.uri.path_and_query;
  if (req.method == "OPTIONS" && target == "*") target = "*";
  const std::string head = request_head(req, target, impl->cfg.header_case);
  const bool replayable = framing.kind == WriteFraming::Kind::none;

  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Conn> conn = attempt == 0 ? impl->checkout(key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      const auto generation = impl->generation();  // before the handshake: a change during it makes it stale
      auto stream = co_await impl->connector.connect(origin);
      if (!stream) co_return stream.take_error();
      conn = std::make_shared<Conn>(std::move(*stream));
      conn->policy_generation = generation;
    }
    auto sent = co_await write_message(*conn->stream, head, req.body, framing, impl->cfg.header_case);
    if (sent.outcome == BodyWrite::Outcome::write_error && !sent.wrote_any && replayable) {
      conn->stream->close();
      if (reused && attempt == 0) continue;
      co_return Error("error sending request").caused_by(std::move(sent.error));
    }
    if (sent.outcome == BodyWrite::Outcome::body_error) {
      conn->stream->close();
      co_return Error("error reading request body").caused_by(std::move(sent.error));
    }
    auto head_in = co_await read_response(conn, req.method, impl->cfg.limits);
    if (!head_in) {
      conn->stream->close();
      // A stale pooled connection closes at once; one that went quiet got the request, and
      // waiting for a second one would double the wait.
      if (reused && replayable && attempt == 0 && !timed_out(head_in.error())) continue;
      if (!sent.ok()) co_return Error("error sending request body").caused_by(std::move(sent.error));
      co_return head_in.take_error();
    }
    const bool reusable = head_in->keep_alive && sent.ok();
    Response resp = std::move(head_in->response);
    remove_hop_by_hop(resp.headers);
    if (resp.body.is_end()) {
      if (reusable) impl->checkin(key, conn);
    } else {
      std::weak_ptr<Impl> weak = impl;
      std::weak_ptr<Conn> weak_conn = conn;
      conn->on_body_end = [weak, weak_conn, key, reusable](bool clean) {
        auto i = weak.lock();
        auto c = weak_conn.lock();
        if (i && c && clean && reusable) i->checkin(key, std::move(c));
      };
    }
    co_return resp;
  }
}

}  // namespace intercept
