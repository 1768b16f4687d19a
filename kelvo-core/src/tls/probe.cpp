#include "tls/probe.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "async/run_on.h"
#include "tls/server_name.h"

namespace kelvo::tls {
namespace {

namespace asio = async::asio;
using async::as_result;
using async::error_code;
using tcp = asio::ip::tcp;
using Strand = asio::strand<async::Executor>;

// One probe. Everything is touched on `strand` only; the time limit closes what is open, and
// the probe's own task finishes whenever its pending operation returns.
struct ProbeRun {
  explicit ProbeRun(Strand s) : strand(s), resolver(s), socket(s), done(s) {}
  Strand strand;
  tcp::resolver resolver;
  tcp::socket socket;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::optional<asio::ssl::stream<tcp::socket>> stream;
  asio::steady_timer done;  // expires at the limit; cancelled when the outcome is in
  std::optional<ProbeOutcome> outcome;

  void finish(ProbeOutcome o) {
    outcome = std::move(o);
    done.cancel();
  }
  void abandon() {
    error_code ignored;
    resolver.cancel();
    socket.close(ignored);
    if (stream) stream->next_layer().close(ignored);
  }
};

ProbeOutcome failed(std::string text) { return {async::in_place_error, std::move(text)}; }

asio::awaitable<void> run_probe(std::shared_ptr<ProbeRun> run, std::string host, std::uint16_t port, bool sni) {
  auto fail = [&](std::string text) { run->finish(failed(std::move(text))); };
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (auto addr = asio::ip::make_address(host, ec); !ec) {
    endpoints.emplace_back(addr, port);
  } else {
    auto [rec, results] = co_await run->resolver.async_resolve(host, std::to_string(port), as_result);
    if (run->outcome) co_return;
    if (rec) co_return fail(rec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty()) co_return fail("could not resolve to any address");
  }
  error_code last;
  bool connected = false;
  for (const auto& ep : endpoints) {
    error_code ignored;
    run->socket.close(ignored);
    auto [cec] = co_await run->socket.async_connect(ep, as_result);
    if (run->outcome) co_return;
    if (!cec) {
      connected = true;
      break;
    }
    last = cec;
  }
  if (!connected) co_return fail(last.message());

  // Any certificate is accepted: the probe reports what it sees and trusts nothing.
  SSL_CTX* ctx = run->tls.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  run->tls.set_verify_mode(asio::ssl::verify_none);
  run->stream.emplace(std::move(run->socket), run->tls);
  if (sni) SSL_set_tlsext_host_name(run->stream->native_handle(), host.c_str());
  auto [hec] = co_await run->stream->async_handshake(asio::ssl::stream_base::client, as_result);
  if (run->outcome) co_return;
  if (hec) co_return fail(hec.message());
  X509* leaf = SSL_get0_peer_certificate(run->stream->native_handle());
  if (!leaf) co_return fail("no peer certificate");
  unsigned char* der = nullptr;
  int n = i2d_X509(leaf, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  run->stream->next_layer().close(ec);  // dropped without a close_notify
  run->finish(describe_leaf(bytes));
}

asio::awaitable<ProbeOutcome> probe_on_strand(std::shared_ptr<ProbeRun> run, std::string host, std::uint16_t port,
                                               bool sni, std::chrono::milliseconds limit) {
  run->done.expires_after(limit);
  asio::co_spawn(run->strand, run_probe(run, host, port, sni), asio::detached);
  // Both tasks run on the strand, so the probe cannot finish between this check and the wait.
  if (!run->outcome) co_await run->done.async_wait(as_result);
  if (run->outcome) co_return std::move(*run->outcome);
  run->outcome = failed(probe_timeout_text(limit, host, port));
  run->abandon();
  co_return std::move(*run->outcome);
}

}  // namespace

std::string probe_timeout_text(std::chrono::milliseconds limit, std::string_view host, std::uint16_t port) {
  return "probe 超时（" + std::to_string(limit.count() / 1000) + "s）：" + std::string(host) + ":" +
         std::to_string(port) + " 无响应";
}

async::awaitable<ProbeOutcome> probe_upstream(std::string host, std::uint16_t port, std::chrono::milliseconds limit) {
  HostKind kind = host_kind(host);
  if (kind == HostKind::invalid) co_return failed("invalid dns name");
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run = std::make_shared<ProbeRun>(strand);
  auto probing = async::run_on(strand, probe_on_strand(run, std::move(host), port, kind == HostKind::dns, limit));
  ProbeOutcome outcome = co_await std::move(probing);
  co_return outcome;
}

}  // namespace kelvo::tls
