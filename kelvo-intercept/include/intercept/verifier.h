#pragma once
// The seam for judging upstream server certificates. The client asks it on every TLS handshake;
// `default_check` runs the usual verification (chain to the trusted roots, host name, dates)
// for verifiers that fall back on it. Handshake signatures are checked by the TLS library in
// every case.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::intercept {

class CertVerifier {
 public:
  virtual ~CertVerifier() = default;
  // `host`: the server name (a DNS name as given, or an IP address in its usual text form).
  // `chain_der`: the certificates the server sent, leaf first, DER encoded.
  // Returns nothing to accept, or the reason to refuse (it becomes the TLS error's text).
  virtual std::optional<std::string> verify(std::string_view host, const std::vector<std::string>& chain_der,
                                            const std::function<std::optional<std::string>()>& default_check) = 0;
};

}  // namespace kelvo::intercept
