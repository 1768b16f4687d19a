#pragma once
// X.509 and key helpers for the certificates of a device pairing: RSA keys, certificates
// issued over a given public key, and their PEM texts.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kelvo::devcert {

using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

// A fresh RSA key, or null when the library cannot make one.
Key generate_rsa(int bits = 2048);

struct CertSpec {
  EVP_PKEY* subject_key = nullptr;  // the public half is certified
  X509* issuer = nullptr;           // null: self-signed by `issuer_key`
  EVP_PKEY* issuer_key = nullptr;
  bool ca = false;
  long serial = 0;
  int valid_days = 3650;
};
// Signed with SHA-256; null on failure.
Cert issue(const CertSpec& spec);

std::string cert_pem(X509* cert);
// "RSA PRIVATE KEY" (PKCS#1), the form pair records carry.
std::string private_key_pem(EVP_PKEY* key);
// "RSA PUBLIC KEY" (PKCS#1), the form a device hands out its public key in.
std::string rsa_public_key_pem(EVP_PKEY* key);

// Null when the text is not such a PEM. Public keys are read in PKCS#1 or SubjectPublicKeyInfo.
Cert read_cert(std::string_view pem);
Key read_private_key(std::string_view pem);
Key read_public_key(std::string_view pem);

// Whether `cert` certifies the public half of `key`.
bool cert_matches_key(X509* cert, EVP_PKEY* key);

}  // namespace kelvo::devcert
