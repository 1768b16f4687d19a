#pragma once
// A certificate store of trust anchors for verifying upstream servers.
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "async/result.h"

namespace kelvo::tls {

struct RootStore {
  std::shared_ptr<X509_STORE> store;
  std::size_t anchors = 0;
};

// Every certificate of a PEM text as an anchor. An error when the text holds none or a block
// does not parse.
async::TextResult<RootStore> make_root_store(std::string_view pem);

}  // namespace kelvo::tls
