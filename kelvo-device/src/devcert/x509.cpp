#include "devcert/x509.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace kelvo::devcert {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr mem_bio() { return BioPtr(BIO_new(BIO_s_mem()), &BIO_free); }
BioPtr read_bio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Key decode_key(std::string_view pem, int selection) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", nullptr, "RSA", selection, nullptr, nullptr);
  if (!ctx) return nullptr;
  auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  std::size_t len = pem.size();
  OSSL_DECODER_from_data(ctx, &data, &len);
  OSSL_DECODER_CTX_free(ctx);
  return Key(pkey, &EVP_PKEY_free);
}

}  // namespace

Key generate_rsa(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  return Key(key, &EVP_PKEY_free);
}

Cert issue(const CertSpec& spec) {
  Cert cert(X509_new(), &X509_free);
  if (!cert || !spec.subject_key || !spec.issuer_key) return nullptr;
  X509* c = cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), spec.serial);
  X509_gmtime_adj(X509_getm_notBefore(c), 0);
  X509_gmtime_adj(X509_getm_notAfter(c), 60L * 60 * 24 * spec.valid_days);
  if (X509_set_pubkey(c, spec.subject_key) != 1) return nullptr;
  // Pairing certificates carry empty names: the peers check keys, not names.
  if (spec.issuer) X509_set_issuer_name(c, X509_get_subject_name(spec.issuer));
  bool ok = add_ext(c, spec.issuer, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            add_ext(c, spec.issuer, NID_subject_key_identifier, "hash") &&
            add_ext(c, spec.issuer, NID_key_usage,
                    spec.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  if (!ok || X509_sign(c, spec.issuer_key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

std::string cert_pem(X509* cert) {
  auto bio = mem_bio();
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return drain(bio.get());
}

std::string private_key_pem(EVP_PKEY* key) {
  auto bio = mem_bio();
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  return drain(bio.get());
}

std::string rsa_public_key_pem(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
  if (!ctx) return {};
  unsigned char* data = nullptr;
  std::size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ctx, &data, &len);
  OSSL_ENCODER_CTX_free(ctx);
  std::string out = ok == 1 ? std::string(reinterpret_cast<char*>(data), len) : std::string();
  OPENSSL_free(data);
  return out;
}

Cert read_cert(std::string_view pem) {
  auto bio = read_bio(pem);
  if (!bio) return nullptr;
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

Key read_private_key(std::string_view pem) {
  auto bio = read_bio(pem);
  if (!bio) return nullptr;
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
}

Key read_public_key(std::string_view pem) { return decode_key(pem, EVP_PKEY_PUBLIC_KEY); }

bool cert_matches_key(X509* cert, EVP_PKEY* key) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  return pub && key && EVP_PKEY_eq(pub, key) == 1;
}

}  // namespace kelvo::devcert
