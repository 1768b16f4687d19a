#include "tls/root_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace kelvo::tls {

async::TextResult<RootStore> make_root_store(std::string_view pem) {
  RootStore out;
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!store || !bio) {
    BIO_free(bio);
    return std::string("root store: out of memory");
  }
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    int added = X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
    if (added != 1) {
      // The same root twice is harmless; anything else is a broken set.
      if (ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE) break;
    }
    ERR_clear_error();
    ++out.anchors;
  }
  BIO_free(bio);
  // Reading stops at the end of the text (no start line) or at a block that does not parse.
  unsigned long err = ERR_peek_last_error();
  bool clean_end = err == 0 || ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (out.anchors == 0) return std::string("root store: no certificates");
  if (!clean_end) return std::string("root store: a certificate does not parse");
  out.store = std::move(store);
  return out;
}

}  // namespace kelvo::tls
