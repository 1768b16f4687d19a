#include "tls/upstream_verifier.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ca/ca.h"
#include "tls/builtin_roots.h"
#include "tls/server_name.h"

namespace kelvo::tls {
namespace {

using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

CertPtr parse_der(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return CertPtr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

std::string refused(std::string_view why) {
  return "invalid peer certificate: certificate verify failed (" + std::string(why) + ")";
}

}  // namespace

std::string pin_mismatch_text(std::string_view host) { return "kelvo pin mismatch for " + std::string(host); }

UpstreamVerifier::Created UpstreamVerifier::create(MappingHandle mappings) {
  return create(std::move(mappings), builtin_roots_pem());
}

UpstreamVerifier::Created UpstreamVerifier::create(MappingHandle mappings, std::string_view roots_pem) {
  auto roots = make_root_store(roots_pem);
  if (!roots) return roots.error();
  if (!mappings) return std::string("upstream verifier needs the mapping table");
  return std::make_shared<UpstreamVerifier>(std::move(*roots), std::move(mappings));
}

std::optional<std::string> UpstreamVerifier::verify(std::string_view host, const std::vector<std::string>& chain_der,
                                                    const std::function<std::optional<std::string>()>&) {
  return verify_chain(host, chain_der);
}

std::optional<std::string> UpstreamVerifier::verify_chain(std::string_view host,
                                                          const std::vector<std::string>& chain_der) const {
  std::string name = bare_host(host);
  // Held until the verdict, so a replace-all of the mappings waits for verifications in flight.
  auto table = mappings_->read();
  std::optional<rules::HostPolicy> policy = table->policy_for_host(name);
  if (!policy) return web_pki(name, chain_der);
  if (policy->kind == rules::HostPolicy::Kind::Insecure) return std::nullopt;
  if (!chain_der.empty() && policy->pins.contains(ca::hex(ca::sha256(chain_der.front())))) return std::nullopt;
  return pin_mismatch_text(name);
}

std::optional<std::string> UpstreamVerifier::web_pki(std::string_view host,
                                                     const std::vector<std::string>& chain_der) const {
  if (chain_der.empty()) return refused("no peer certificate");
  CertPtr leaf = parse_der(chain_der.front());
  if (!leaf) return refused("the certificate does not parse");
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  for (std::size_t i = 1; i < chain_der.size(); ++i) {
    if (CertPtr c = parse_der(chain_der[i])) sk_X509_push(untrusted.get(), c.release());
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots_.store.get(), leaf.get(), untrusted.get()) != 1)
    return refused("out of memory");
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  std::string name(host);
  if (host_kind(name) == HostKind::ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  if (X509_verify_cert(ctx.get()) == 1) return std::nullopt;
  return refused(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
}

std::string UpstreamVerifier::debug_text() const {
  return "UpstreamVerifier { default: WebPkiVerifier { roots: " + std::to_string(roots_.anchors) +
         " }, mappings: " + mappings_->read()->debug_text() + " }";
}

}  // namespace kelvo::tls
