#pragma once
// How the service judges upstream server certificates, per upstream host, from the mapping
// table's certificate policy:
//   no policy  the usual web-PKI check against the built-in public roots (chain, name, dates);
//   insecure   anything is accepted;
//   pinned     the leaf is accepted when the lower-case hex SHA-256 of its DER is one of the
//              pins, and refused with "kelvo pin mismatch for <host>" otherwise.
// Chain, name and dates are not examined for an insecure or pinned host. The TLS library
// checks the handshake signature in every case, so the server must still hold the key of the
// certificate it presents.
//
// It plugs into the framework's client through `kelvo::intercept::CertVerifier`, so every upstream
// connection built on that client is judged the same way; `verify_chain` is the same decision
// for callers holding a chain of their own.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intercept/verifier.h"
#include "async/locked.h"
#include "rules/mappings.h"
#include "tls/root_store.h"

namespace kelvo::tls {

// The mapping table as TrafficState holds it; build one with the aliasing constructor:
//   MappingHandle(state, &state->mapping_table)
using MappingHandle = std::shared_ptr<const async::RwLock<rules::MappingTable>>;

class UpstreamVerifier final : public intercept::CertVerifier {
 public:
  using Created = async::TextResult<std::shared_ptr<UpstreamVerifier>>;
  // Over the built-in root set.
  static Created create(MappingHandle mappings);
  // Over the roots of a PEM text instead (tests, private deployments).
  static Created create(MappingHandle mappings, std::string_view roots_pem);

  // `host`: a DNS name or an IP address text (IPv6 with or without brackets); `chain_der`:
  // leaf first. Nothing to accept, else the reason.
  std::optional<std::string> verify_chain(std::string_view host, const std::vector<std::string>& chain_der) const;

  // intercept::CertVerifier: the framework's own default check is not used, since it would
  // consult the operating system's roots.
  std::optional<std::string> verify(std::string_view host, const std::vector<std::string>& chain_der,
                                    const std::function<std::optional<std::string>()>& default_check) override;

  std::size_t root_count() const { return roots_.anchors; }
  std::string debug_text() const;

  UpstreamVerifier(RootStore roots, MappingHandle mappings) : roots_(std::move(roots)), mappings_(std::move(mappings)) {}

 private:
  std::optional<std::string> web_pki(std::string_view host, const std::vector<std::string>& chain_der) const;

  RootStore roots_;
  MappingHandle mappings_;
};

// Accepts every certificate (the probe's verifier).
class AcceptAny final : public intercept::CertVerifier {
 public:
  std::optional<std::string> verify(std::string_view, const std::vector<std::string>&,
                                    const std::function<std::optional<std::string>()>&) override {
    return std::nullopt;
  }
  std::string debug_text() const { return "AcceptAny"; }
};

// The text of a pin refusal; error classification looks for "pin mismatch" in it.
std::string pin_mismatch_text(std::string_view host);

}  // namespace kelvo::tls
