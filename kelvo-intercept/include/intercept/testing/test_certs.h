#pragma once
// Certificates for tests: roots, self-signed and expired servers, PEM and DER forms; and a
// way to run a real client.
// Header-only; used by the tests of the certificate authority and of upstream verification.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::intercept::testing {

using CertPtr = std::shared_ptr<X509>;
using KeyPtr = std::shared_ptr<EVP_PKEY>;

inline KeyPtr make_p256_key() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

struct CertSpec {
  std::string common_name;
  std::vector<std::string> san;  // "DNS:name" or "IP:addr" items, as in the OpenSSL config form
  bool is_ca = false;
  long not_before_offset = -3600;  // seconds from now
  long not_after_offset = 86400;   // seconds from now
};

struct KeyedCert {
  CertPtr cert;
  KeyPtr key;
};

// Signs `spec` with `issuer` (self-signed when issuer.cert is null).
inline KeyedCert make_cert(const CertSpec& spec, const KeyedCert& issuer = {}) {
  KeyedCert out{CertPtr(X509_new(), X509_free), make_p256_key()};
  X509* c = out.cert.get();
  X509_set_version(c, 2);
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(c), spec.not_before_offset);
  X509_gmtime_adj(X509_getm_notAfter(c), spec.not_after_offset);
  X509_NAME_add_entry_by_NID(X509_get_subject_name(c), NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  X509* issuer_cert = issuer.cert ? issuer.cert.get() : c;
  EVP_PKEY* issuer_key = issuer.cert ? issuer.key.get() : out.key.get();
  X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
  X509_set_pubkey(c, out.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer_cert, c, nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> exts;
  if (spec.is_ca) {
    exts = {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}};
  } else {
    exts = {{NID_basic_constraints, "critical,CA:FALSE"},
            {NID_key_usage, "critical,digitalSignature"},
            {NID_ext_key_usage, "serverAuth"}};
  }
  exts.emplace_back(NID_subject_key_identifier, "hash");
  std::string san;
  for (const auto& s : spec.san) san += (san.empty() ? "" : ",") + s;
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(c, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(c, issuer_key, EVP_sha256());
  return out;
}

inline KeyedCert make_root(const std::string& cn = "Test Root CA") {
  CertSpec spec;
  spec.common_name = cn;
  spec.is_ca = true;
  spec.not_after_offset = 10L * 365 * 86400;
  return make_cert(spec);
}

inline std::string to_pem(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

inline std::string to_der(X509* cert) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  std::string s(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n > 0 ? n : 0));
  OPENSSL_free(buf);
  return s;
}

// Runs a shell command (a real client such as curl or openssl) and returns what it printed,
// standard error included.
inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

}  // namespace kelvo::intercept::testing
