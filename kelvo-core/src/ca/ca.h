#pragma once
// The root certificate authority: created once in "<state>/ca", loaded at every start.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "async/result.h"

namespace kelvo::ca {

inline constexpr const char* kCommonName = "Kelvo Dev Root CA";

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};

// The loaded root: what leaf issuance needs, and the three texts the status shows.
struct CaHandle {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string cert_pem;     // "ca.crt" exactly as read
  std::string fingerprint;  // lower-case hex SHA-256 of the DER
  std::string der_b64;      // the DER in standard base64
};

// The loaded root, or why there is none (the start-up error's text).
async::TextResult<CaHandle> load_or_create(const std::filesystem::path& state_dir);

// DER bytes of a PEM text: every line not starting "-----" joined, trimmed, strict base64.
std::optional<std::string> pem_to_der(std::string_view text);

std::string hex(std::string_view bytes);
std::string sha256(std::string_view bytes);

}  // namespace kelvo::ca
