#include "fake/fake_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include "fake/fake_wire.h"
#include "transport/tls_stream.h"

namespace kelvo::fake {
namespace {

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// Pairing certificates chain to the host's own root; the check that matters is below.
int accept_any(int, X509_STORE_CTX*) { return 1; }

CtxPtr server_context(const FakeMux::Device& device, const FakeMux::Host& host) {
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  devcert::Cert cert = devcert::read_cert(host.device_cert);
  if (!cert) cert = devcert::issue({device.key.get(), nullptr, device.key.get(), false, 9});
  if (!ctx || !cert || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), device.key.get()) != 1) {
    ERR_clear_error();
    return CtxPtr(nullptr, &SSL_CTX_free);
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &accept_any);
  return ctx;
}

// The host's certificate, or one its root issued (some hosts present the root itself).
bool paired_host(X509* peer, const FakeMux::Host& host) {
  if (!peer) return false;
  devcert::Cert cert = devcert::read_cert(host.host_cert);
  devcert::Cert root = devcert::read_cert(host.root_cert);
  if (cert && X509_cmp(peer, cert.get()) == 0) return true;
  return root && (X509_cmp(peer, root.get()) == 0 || X509_verify(peer, X509_get0_pubkey(root.get())) == 1);
}

}  // namespace

awaitable<StreamPtr> serve_tls(StreamPtr lower, const FakeMux::Device& device, const FakeMux::Host& host) {
  if (device.spec.stall_tls) {
    co_await drain(*lower);
    co_return nullptr;
  }
  CtxPtr ctx = server_context(device, host);
  if (!ctx) co_return nullptr;
  auto tls = std::make_shared<transport::TlsStream>(lower, ctx.get());
  auto ec = co_await tls->handshake(transport::TlsStream::Role::server);
  if (ec) {
    spdlog::warn("fake device {}: TLS handshake failed: {}", device.spec.udid, ec.message());
    co_return nullptr;
  }
  X509* peer = SSL_get0_peer_certificate(tls->native_handle());
  if (!paired_host(peer, host)) {
    spdlog::warn("fake device {}: the host's TLS certificate is not the one it paired with", device.spec.udid);
    co_return nullptr;
  }
  co_return tls;
}

}  // namespace kelvo::fake
