#include "intercept/connector.h"

#include <charconv>
#include <iterator>
#include <mutex>
#include <optional>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/run_on.h"
#include "async/thread_name.h"

namespace kelvo::intercept {
using namespace async::asio::experimental::awaitable_operators;

namespace {
// What one handshake's verify callback needs, reached through the SSL object's app data.
struct VerifyState {
  std::string host;
  CertVerifier* verifier = nullptr;
  std::string reason;  // why the certificate was refused
};

std::string der_of(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

int verify_callback(X509_STORE_CTX* ctx, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* st = ssl ? static_cast<VerifyState*>(SSL_get_app_data(ssl)) : nullptr;
  auto default_check = [ctx]() -> std::optional<std::string> {
    if (X509_verify_cert(ctx) > 0) return std::nullopt;
    return std::string(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
  };
  if (!st) return default_check() ? 0 : 1;
  std::optional<std::string> refused;
  if (!st->verifier) {
    if (auto why = default_check()) refused = "invalid peer certificate: certificate verify failed (" + *why + ")";
  } else {
    std::vector<std::string> chain;
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (leaf) chain.push_back(der_of(leaf));
    if (auto* rest = X509_STORE_CTX_get0_untrusted(ctx)) {
      for (int i = 0; i < sk_X509_num(rest); ++i) {
        X509* c = sk_X509_value(rest, i);
        if (c != leaf && X509_cmp(c, leaf) != 0) chain.push_back(der_of(c));
      }
    }
    refused = st->verifier->verify(st->host, chain, default_check);
  }
  if (refused) {
    st->reason = *refused;
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

// The outer error says which origin; it carries the kind of what failed underneath.
Error connect_error(const std::string& host, std::uint16_t port, Error cause) {
  const auto kind = kind_of(cause);
  return Error("error trying to connect to " + host + ":" + std::to_string(port)).caused_by(std::move(cause)).with_kind(kind);
}

// The attempts of one connect_first; their handlers keep it alive after the call returned.
struct Attempts {
  explicit Attempts(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  std::optional<std::size_t> winner;
  std::size_t running = 0;
  bool failed = false;  // an attempt failed since the last one started: start the next now
  error_code last;
  asio::steady_timer wake;  // cancelled whenever an attempt ends
};
}  // namespace

awaitable<Result<tcp::socket>> connect_first(const std::vector<tcp::endpoint>& endpoints,
                                             std::chrono::steady_clock::time_point deadline,
                                             std::chrono::milliseconds attempt_delay) {
  using Clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  auto at = std::make_shared<Attempts>(ex);
  // Whatever way this ends (also cancelled), the attempts still under way are stopped.
  struct StopRest {
    Attempts& a;
    ~StopRest() {
      for (auto& s : a.sockets) {
        error_code ignored;
        s->close(ignored);
      }
    }
  } stop_rest{*at};
  std::size_t next = 0;
  Clock::time_point next_at = Clock::now();
  for (;;) {
    if (at->winner) {
      tcp::socket won = std::move(*at->sockets[*at->winner]);
      co_return std::move(won);
    }
    if (at->running == 0 && next == endpoints.size())
      co_return Error(std::error_code(at->last ? at->last : error_code(asio::error::host_unreachable)));
    const auto now = Clock::now();
    if (now >= deadline) co_return Error("connect timed out", std::make_error_code(std::errc::timed_out));
    if (next < endpoints.size() && (at->running == 0 || at->failed || now >= next_at)) {
      at->failed = false;
      auto& sock = *at->sockets.emplace_back(std::make_unique<tcp::socket>(ex));
      ++at->running;
      sock.async_connect(endpoints[next], [at, i = at->sockets.size() - 1](error_code ec) {
        --at->running;
        if (!ec && !at->winner) at->winner = i;
        if (ec && ec != asio::error::operation_aborted) {
          at->last = ec;
          at->failed = true;
        }
        at->wake.cancel();
      });
      ++next;
      next_at = now + attempt_delay;
      continue;
    }
    at->wake.expires_at(next < endpoints.size() ? std::min(next_at, deadline) : deadline);
    auto waited = co_await at->wake.async_wait(async::as_result);
    (void)waited;  // an attempt ended, or it is time for the next step
  }
}

std::string Origin::key(std::string_view suffix) const {
  std::string_view scheme = tls ? "https://" : "http://";
  char digits[5];
  auto end = std::to_chars(digits, std::end(digits), port).ptr;
  std::string key;
  key.reserve(scheme.size() + host.size() + 1 + (end - digits) + suffix.size());
  key.append(scheme).append(lower_name(host)).append(1, ':').append(digits, end).append(suffix);
  return key;
}

std::shared_ptr<asio::ssl::context> make_client_tls_context(std::shared_ptr<CertVerifier>, bool offer_h2) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_cert_verify_callback(ctx->native_handle(), verify_callback, nullptr);
  static const unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (offer_h2)
    SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn, sizeof kAlpn);
  else
    SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn + 3, sizeof kAlpn - 3);
  return ctx;
}

bool negotiated_h2(Stream& stream) {
  auto* tls = dynamic_cast<TlsStream*>(&stream);
  if (!tls) return false;
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(tls->native_handle(), &proto, &len);
  return len == 2 && proto[0] == 'h' && proto[1] == '2';
}

struct Connector::OwnPool {
  std::once_flag started;
  std::optional<asio::thread_pool> pool;
};

Connector::Connector(const ClientConfig& cfg, std::shared_ptr<asio::ssl::context> tls)
    : cfg_(cfg), tls_(std::move(tls)), own_pool_(std::make_shared<OwnPool>()) {}

asio::thread_pool& Connector::lookup_pool() {
  if (cfg_.resolver_pool) return *cfg_.resolver_pool;
  std::call_once(own_pool_->started, [&own = *own_pool_] {
    constexpr unsigned kThreads = 2;
    own.pool.emplace(kThreads);
    async::name_pool_threads(*own.pool, kThreads, "resolver");
  });
  return *own_pool_->pool;
}

awaitable<Result<std::vector<tcp::endpoint>>> Connector::resolve(const std::string& host, std::uint16_t port) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(addr, port)};
  auto& pool = lookup_pool();
  using Lookup = std::pair<error_code, std::vector<tcp::endpoint>>;
  auto lookup = [&pool, host, port]() {
    tcp::resolver r(pool.get_executor());
    error_code e;
    auto results = r.resolve(host, std::to_string(port), e);
    std::vector<tcp::endpoint> out;
    for (const auto& entry : results) out.push_back(entry.endpoint());
    return Lookup{e, out};
  };
  auto [err, eps] = co_await async::run_blocking(pool, std::move(lookup));
  if (err)
    co_return Error("dns error: failed to look up " + host).caused_by(Error(std::error_code(err))).with_kind(ErrorKind::name_lookup);
  if (eps.empty())
    co_return Error("dns error: no address for " + host)
        .caused_by(Error(std::make_error_code(std::errc::host_unreachable)))
        .with_kind(ErrorKind::name_lookup);
  co_return eps;
}

awaitable<Result<tcp::socket>> Connector::connect_tcp(const std::string& host, std::uint16_t port) {
  auto eps = co_await resolve(host, port);
  if (!eps) co_return connect_error(host, port, eps.error());
  for (const auto& ep : *eps) {
    if (cfg_.refuse_target && cfg_.refuse_target(ep))
      co_return Error("refusing to forward to the proxy's own listener " + host + ":" + std::to_string(port))
          .with_kind(ErrorKind::refused_target);
  }
  auto sock = co_await connect_first(*eps, std::chrono::steady_clock::now() + cfg_.connect_timeout);
  if (!sock) {
    Error why = sock.error();
    const auto kind = timed_out(why) ? ErrorKind::connect_timeout : ErrorKind::connect;
    co_return connect_error(host, port, std::move(why).with_kind(kind));
  }
  error_code ec;
  sock->set_option(tcp::no_delay(true), ec);
  co_return std::move(*sock);
}

awaitable<Result<std::shared_ptr<Stream>>> Connector::connect(const Origin& origin) {
  auto sock = co_await connect_tcp(origin.host, origin.port);
  if (!sock) co_return sock.error();
  if (!origin.tls) co_return std::shared_ptr<Stream>(std::make_shared<TcpStream>(std::move(*sock)));

  auto tls = std::make_shared<TlsStream>(std::make_shared<TcpStream>(std::move(*sock)), tls_->native_handle());
  SSL* ssl = tls->native_handle();
  VerifyState st{origin.host, cfg_.verifier.get(), {}};
  SSL_set_app_data(ssl, &st);
  error_code ec;
  asio::ip::make_address(origin.host, ec);
  bool is_ip = !ec;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, origin.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, origin.host.c_str());
    X509_VERIFY_PARAM_set1_host(param, origin.host.c_str(), 0);
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, std::chrono::steady_clock::now() + cfg_.connect_timeout);
  auto r = co_await (tls->handshake(TlsStream::Role::client) || timer.async_wait(async::as_result));
  SSL_set_app_data(ssl, nullptr);
  if (r.index() == 1)
    co_return connect_error(origin.host, origin.port,
                            Error("tls handshake timed out", std::make_error_code(std::errc::timed_out))
                                .with_kind(ErrorKind::tls));
  auto hec = std::get<0>(r);
  if (hec) {
    if (!st.reason.empty())
      co_return connect_error(origin.host, origin.port, Error(st.reason).with_kind(ErrorKind::certificate_refused));
    std::string why = "tls handshake failed: " + hec.message();
    if (hec.category() != asio::error::get_ssl_category())
      co_return connect_error(origin.host, origin.port, Error(why, std::error_code(hec)).with_kind(ErrorKind::tls));
    co_return connect_error(origin.host, origin.port, Error(why).with_kind(ErrorKind::tls));
  }
  co_return std::shared_ptr<Stream>(std::move(tls));
}

}  // namespace kelvo::intercept
