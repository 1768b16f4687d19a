#include "tls/probe.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "ca/ca.h"
#include "intercept/testing/test_certs.h"
#include "async/test_support.h"
#include "tls/test_tls_server.h"

namespace kelvo::tls {
namespace {

using namespace std::chrono_literals;
using intercept::testing::make_cert;
using intercept::testing::to_der;

ProbeOutcome probe(std::string host, std::uint16_t port, std::chrono::milliseconds limit = 5s) {
  return async::testing::run([&]() { return probe_upstream(host, port, limit); });
}

std::string expected_not_after(X509* cert) { return format_not_after(X509_get0_notAfter(cert)); }

// Expired and self-signed: the probe reports it all the same.
struct ProbeFixture : ::testing::Test {
  intercept::testing::KeyedCert cert = make_cert({"probe.test", {"DNS:probe.test"}, false, -7200, -3600});
  testing::TlsTestServer server{cert};
};

TEST_F(ProbeFixture, ReportsTheLeafOfATlsServer) {
  auto out = probe("127.0.0.1", server.port());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->sha256, ca::hex(ca::sha256(to_der(cert.cert.get()))));
  EXPECT_EQ(out->subject, "CN=probe.test");
  EXPECT_EQ(out->not_after, expected_not_after(cert.cert.get()));
  EXPECT_EQ(out->to_json().dump(),
            "{\"notAfter\":\"" + out->not_after + "\",\"sha256\":\"" + out->sha256 +
                "\",\"subject\":\"CN=probe.test\"}");
}

TEST_F(ProbeFixture, SendsSniForNamesOnly) {
  ASSERT_TRUE(probe("127.0.0.1", server.port()).has_value());
  auto by_name = probe("localhost", server.port());  // resolves to the loopback addresses only
  ASSERT_TRUE(by_name) << by_name.error();
  EXPECT_EQ(server.server_names(2), (std::vector<std::string>{"", "localhost"}));
}

TEST(Probe, SubjectKeepsAttributeOrder) {
  auto key = intercept::testing::make_p256_key();
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (auto [field, value] : {std::pair{"C", "DE"}, {"O", "Kelvo Tests"}, {"CN", "süd.test"}}) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  }
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "20491231235959Z");
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  auto out = describe_leaf(to_der(cert.get()));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->subject, "C=DE, O=Kelvo Tests, CN=süd.test");
  EXPECT_EQ(out->not_after, "2049-12-31T23:59:59Z");
  EXPECT_FALSE(describe_leaf("not a certificate").error().empty());
}

TEST(Probe, FormatsNotAfter) {
  const std::pair<const char*, const char*> cases[] = {
      {"20491231235959Z", "2049-12-31T23:59:59Z"},
      {"19700101000000Z", "1970-01-01T00:00:00Z"},
      {"09500102030405Z", "0950-01-02T03:04:05Z"},
      {"99991231235959Z", "9999-12-31T23:59:59Z"},
  };
  for (auto [in, want] : cases) {
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> t(ASN1_TIME_new(), ASN1_TIME_free);
    ASSERT_TRUE(ASN1_TIME_set_string(t.get(), in)) << in;
    EXPECT_EQ(format_not_after(t.get()), want);
  }
}

TEST(Probe, RefusesHostsThatAreNoNamesBeforeConnecting) {
  for (const char* host : {"a b", "", "[::1]", "bad_host!", "-x.test"}) {
    auto out = probe(host, 443);
    EXPECT_FALSE(out);
    EXPECT_EQ(out.error(), "invalid dns name") << host;
  }
}

TEST(Probe, ReportsTheConnectErrorOfAClosedPort) {
  std::uint16_t port;
  {
    async::asio::io_context io;
    async::asio::ip::tcp::acceptor a(io, {async::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  auto out = probe("127.0.0.1", port);
  EXPECT_FALSE(out);
  EXPECT_EQ(out.error(), "Connection refused");
}

// A listener that never answers: the connection is taken by the kernel, the handshake waits.
TEST(Probe, GivesUpOnASilentServerAtTheLimit) {
  async::asio::io_context io;
  async::asio::ip::tcp::acceptor silent(io, {async::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  auto started = std::chrono::steady_clock::now();
  auto out = probe("127.0.0.1", port, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_FALSE(out);
  EXPECT_EQ(out.error(), "probe 超时（0s）：127.0.0.1:" + std::to_string(port) + " 无响应");
  EXPECT_EQ(probe_timeout_text(kProbeTimeLimit, "api.example", 8443), "probe 超时（10s）：api.example:8443 无响应");
}

TEST(Probe, ReportsTheTlsErrorOfAServerThatIsNotTls) {
  async::asio::io_context io;
  async::asio::ip::tcp::acceptor plain(io, {async::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = plain.local_endpoint().port();
  std::thread t([&] {
    auto sock = plain.accept();
    const std::string answer = "HTTP/1.1 400 Bad Request\r\n\r\n";
    async::asio::write(sock, async::asio::buffer(answer));
    sock.close();
  });
  auto out = probe("127.0.0.1", port);
  t.join();
  EXPECT_FALSE(out);
  EXPECT_NE(out.error().find("wrong version number"), std::string::npos) << out.error();
}

}  // namespace
}  // namespace kelvo::tls
