#include "intercept/client.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <boost/asio/execution.hpp>

#include "intercept/connector.h"
#include "intercept/field_list.h"
#include "intercept/origin/first_connect.h"
#include "intercept/http1/framing.h"
#include "intercept/h2/origin.h"
#include "intercept/http1/origin.h"
#include "intercept/origin/read_ahead.h"
#include "intercept/origin/session_pool.h"

namespace kelvo::intercept {
namespace {
bool always_hop_by_hop(std::string_view name) {
  static constexpr std::string_view kNames[] = {"connection", "keep-alive", "proxy-connection", "proxy-authorization",
                                                "proxy-authenticate", "te", "trailer", "upgrade"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}
}  // namespace

// One pass over the fields: stored names are lower case, so they compare as they are.
void remove_hop_by_hop(Headers& h) {
  std::vector<std::string> listed;  // names the Connection fields list
  for (const auto& f : h) {
    if (f.name != "connection") continue;
    any_list_element(f.value, [&](std::string_view token) {
      if (!token.empty()) {
        auto name = lower_name(token);
        if (name != "transfer-encoding" && name != "content-length") listed.push_back(std::move(name));
      }
      return false;
    });
  }
  std::erase_if(h.fields(), [&](const HeaderField& f) {
    return always_hop_by_hop(f.name) || std::find(listed.begin(), listed.end(), f.name) != listed.end();
  });
}

struct Client::Impl {
  Impl(asio::any_io_executor ex, ClientConfig c)
      : cfg(std::move(c)), tls(make_client_tls_context(cfg.verifier, cfg.offer_h2)), connector(cfg, tls),
        pool(std::make_shared<SessionPool>(std::move(ex), cfg.pool_idle_timeout)) {}

  std::uint64_t generation() const { return cfg.policy_generation ? cfg.policy_generation() : 0; }

  // A new connection to `origin` as a session of the protocol its TLS handshake chose, in the
  // pool with its first slot reserved; null when another request's connect was waited for
  // instead (look in the pool again).
  awaitable<Result<std::shared_ptr<UpstreamSession>>> open(const Origin& origin, const std::string& key,
                                                           bool may_wait) {
    // Ends the turn however this ends (a cancelled connect too), so no one waits for nothing.
    struct EndTurn {
      std::shared_ptr<FirstConnects::Turn> turn;
      bool http1 = false;
      ~EndTurn() {
        if (turn) turn->done(http1);
      }
    } end;
    if (origin.tls && cfg.offer_h2 && may_wait) {
      // Per I/O context, as the sessions are: each thread's burst shares its own.
      end.turn = co_await first_connects.begin(key, cfg.connect_timeout * 2);
      if (!end.turn) co_return std::shared_ptr<UpstreamSession>();
    }
    auto session = co_await connect(origin);
    if (session) pool->add(key, *session);  // before the waiters look
    end.http1 = session && !(*session)->multiplexed();  // a failure teaches nothing
    co_return session;
  }

  awaitable<Result<std::shared_ptr<UpstreamSession>>> connect(const Origin& origin) {
    const auto generation_now = generation();  // before the handshake: a change during it makes it stale
    auto stream = co_await connector.connect(origin);
    if (!stream) co_return stream.error();
    std::shared_ptr<UpstreamSession> session;
    if (negotiated_h2(**stream))
      session = H2OriginSession::start(std::move(*stream), cfg.limits);
    else
      session = std::make_shared<Http1Session>(std::move(*stream), cfg.header_case, cfg.limits);
    session->policy_generation = generation_now;
    session->reserve();
    co_return session;
  }

  // A body long enough to be read ahead goes, with the connection it comes from, to a thread
  // other than `here`'s, when there is one.
  void read_ahead_elsewhere(Response& resp, const std::shared_ptr<UpstreamSession>& session,
                            const Origin& origin, const asio::any_io_executor& here) const {
    if (!cfg.body_executor || resp.body.is_end()) return;
    if (auto size = resp.body.exact_size(); size && *size <= kReadAheadAfter) return;
    const auto* ctx = &asio::query(here, asio::execution::context);
    for (int tries = 0; tries < 2; ++tries) {  // the turn may hand out `here` once
      auto ex = cfg.body_executor();
      if (&asio::query(ex, asio::execution::context) == ctx) continue;
      auto hand_over = [session, ex, pool = pool, local = local_key(origin, ex)] {
        if (!session->move_to(ex)) return false;
        pool->rehome(session, local);  // once idle, it serves requests of its new thread
        return true;
      };
      resp.body = read_ahead(std::move(resp.body), std::move(ex), std::move(hand_over));
      return;
    }
  }

  // Pooled per origin and per I/O context: a connection reused on the thread that runs its
  // socket costs no wake-up of another thread for every read and write.
  static std::string local_key(const Origin& origin, const asio::any_io_executor& ex) {
    char context[1 + 2 * sizeof(std::uintptr_t)] = {'#'};
    auto end = std::to_chars(context + 1, std::end(context),
                             reinterpret_cast<std::uintptr_t>(&asio::query(ex, asio::execution::context)), 16).ptr;
    return origin.key(std::string_view(context, end - context));
  }

  ClientConfig cfg;
  std::shared_ptr<asio::ssl::context> tls;
  Connector connector;
  std::shared_ptr<SessionPool> pool;
  FirstConnects first_connects;
};

Client::Client(asio::any_io_executor ex, ClientConfig cfg) : impl_(std::make_shared<Impl>(std::move(ex), std::move(cfg))) {}

std::size_t Client::idle_connections() const { return impl_->pool->idle(); }

std::uint64_t Client::connections_opened() const { return impl_->pool->opened(); }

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
  auto here = co_await asio::this_coro::executor;
  const auto key = Impl::local_key(origin, here);

  remove_hop_by_hop(req.headers);
  req.headers.remove("expect");  // a proxy answers "100-continue" itself and streams the body at once
  if (!req.headers.contains("host"))
    req.headers.fields().insert(req.headers.fields().begin(), HeaderField{"host", {}, req.uri.host_header()});

  // A request without a body goes out again when its pooled connection turns out closed; the
  // retry takes only connections asked for liveness.
  const bool can_resend = request_without_body(req.headers, req.body);
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<UpstreamSession> session =
        attempt < 2 ? impl->pool->checkout(key, impl->generation(), can_resend && attempt == 0) : nullptr;
    if (!session) {
      auto opened = co_await impl->open(origin, key, attempt == 0);
      if (!opened) co_return opened.error();
      if (!*opened) continue;  // another request just connected: its session may take this one
      session = std::move(*opened);
    }
    auto sent = co_await session->send(req);
    // A stale pooled connection, or a stream the origin refused unprocessed: once more, on a
    // session that can take it.
    if (!sent.response && sent.retry && attempt < 2) continue;
    if (!sent.response) co_return std::move(sent.response);
    remove_hop_by_hop(sent.response->headers);
    // A multiplexed session reads on its own executor: its bodies cannot be moved elsewhere.
    if (!session->multiplexed()) impl->read_ahead_elsewhere(*sent.response, session, origin, here);
    co_return std::move(sent.response);
  }
}

}  // namespace kelvo::intercept
