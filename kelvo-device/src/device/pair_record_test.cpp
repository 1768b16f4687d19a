#include "device/pair_record.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "devcert/x509.h"
#include "wir/plist_io.h"

namespace kelvo::device {
namespace {

TEST(PairRecord, IsIssuedOverTheDevicesKey) {
  devcert::Key device_key = devcert::generate_rsa(2048);
  auto r = generate_pair_record(devcert::rsa_public_key_pem(device_key.get()), "BUID-1");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const PairRecord& rec = r.value();
  EXPECT_EQ(rec.system_buid, "BUID-1");
  ASSERT_EQ(rec.host_id.size(), 36u);
  EXPECT_EQ(rec.host_id[14], '4');  // version 4
  for (char c : rec.host_id) EXPECT_TRUE(c == '-' || isdigit(c) || (c >= 'A' && c <= 'F')) << rec.host_id;

  auto dev = devcert::read_cert(rec.device_certificate);
  auto host = devcert::read_cert(rec.host_certificate);
  auto root = devcert::read_cert(rec.root_certificate);
  ASSERT_TRUE(dev && host && root);
  EXPECT_TRUE(devcert::cert_matches_key(dev.get(), device_key.get()));
  EXPECT_TRUE(devcert::cert_matches_key(host.get(), devcert::read_private_key(rec.host_private_key).get()));
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(host.get())), 2048);
  EXPECT_EQ(X509_verify(dev.get(), X509_get0_pubkey(root.get())), 1);
  EXPECT_EQ(X509_verify(host.get(), X509_get0_pubkey(root.get())), 1);

  auto back = parse_pair_record(serialize(rec));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back.value().host_id, rec.host_id);
  EXPECT_EQ(back.value().host_private_key, rec.host_private_key);
  EXPECT_FALSE(pair_request_record(rec).find("HostPrivateKey"));
  EXPECT_NE(new_host_id(), rec.host_id);
}

TEST(PairRecord, RefusesWhatDoesNotFit) {
  EXPECT_FALSE(generate_pair_record("not a key", "B").has_value());
  EXPECT_FALSE(parse_pair_record(Bytes{1, 2, 3}).has_value());
  plist::Dict d;
  d.set("HostID", plist::Value::uint(3));
  auto r = parse_pair_record(wir::plist::write_xml(d));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("missing or mistyped"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::device
