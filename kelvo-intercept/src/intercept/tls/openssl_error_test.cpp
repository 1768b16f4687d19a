#include "intercept/openssl_error.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace kelvo::intercept {
namespace {

TEST(OpensslErrorText, NamesTheFirstQueuedErrorAndEmptiesTheQueue) {
  ERR_clear_error();
  EXPECT_EQ(openssl_error_text("nothing"), "nothing");

  BIO* empty = BIO_new_mem_buf("", 0);
  EXPECT_EQ(PEM_read_bio_X509(empty, nullptr, nullptr, nullptr), nullptr);
  BIO_free(empty);
  std::string text = openssl_error_text("read cert");
  EXPECT_TRUE(text.starts_with("read cert: error:")) << text;
  EXPECT_NE(text.find("no start line"), std::string::npos) << text;
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace kelvo::intercept
