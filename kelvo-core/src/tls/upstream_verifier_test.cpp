#include "tls/upstream_verifier.h"

#include <gtest/gtest.h>

#include <cctype>

#include "ca/ca.h"
#include "intercept/connector.h"
#include "intercept/testing/test_certs.h"
#include "async/test_support.h"
#include "tls/builtin_roots.h"
#include "tls/test_tls_server.h"

namespace kelvo::tls {
namespace {

using intercept::testing::CertSpec;
using intercept::testing::KeyedCert;
using intercept::testing::make_cert;
using intercept::testing::to_der;
using intercept::testing::to_pem;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

rules::Mapping mapping(std::string id, std::string upstream, std::optional<rules::TlsMode> tls) {
  return rules::Mapping{id, id + ".mapped", std::move(upstream), std::move(tls), true};
}

struct VerifierFixture : ::testing::Test {
  KeyedCert root = intercept::testing::make_root("Injected Test Root");
  KeyedCert intermediate = make_cert({"Injected Intermediate", {}, true, -3600, 86400}, root);
  KeyedCert good = make_cert({"good.test", {"DNS:good.test", "IP:127.0.0.1"}}, root);
  KeyedCert via_intermediate = make_cert({"deep.test", {"DNS:deep.test"}}, intermediate);
  KeyedCert expired = make_cert({"good.test", {"DNS:good.test"}, false, -7200, -3600}, root);
  KeyedCert self_signed = make_cert({"good.test", {"DNS:good.test"}});
  // Expired, self-signed and for another name: only a policy can let it through.
  KeyedCert pinned_leaf = make_cert({"elsewhere.test", {"DNS:elsewhere.test"}, false, -7200, -3600});

  std::shared_ptr<async::RwLock<rules::MappingTable>> table = std::make_shared<async::RwLock<rules::MappingTable>>();
  std::shared_ptr<UpstreamVerifier> verifier;

  void SetUp() override {
    std::string pin = ca::hex(ca::sha256(to_der(pinned_leaf.cert.get())));
    auto replaced = table->write()->replace_all({
        mapping("a", "https://Insecure.Test", rules::TlsMode{rules::TlsMode::Mode::Insecure, ""}),
        mapping("b", "https://pinned.test:8443", rules::TlsMode{rules::TlsMode::Mode::Pin, upper(pin)}),
        mapping("c", "https://pinned.test", rules::TlsMode{rules::TlsMode::Mode::Pin, std::string(64, 'a')}),
        mapping("d", "https://[::1]:9443", rules::TlsMode{rules::TlsMode::Mode::Insecure, ""}),
    });
    ASSERT_TRUE(replaced) << replaced.error();
    auto created = UpstreamVerifier::create(table, to_pem(root.cert.get()));
    ASSERT_TRUE(created) << created.error();
    verifier = *created;
  }
};

struct Case {
  const char* name;
  std::string host;
  std::vector<KeyedCert> chain;
  std::string refusal;  // "" to accept, else a text the refusal contains
};

TEST_F(VerifierFixture, PolicyDecidesPerHost) {
  const Case cases[] = {
      {"default: chains to the root", "good.test", {good}, ""},
      {"default: name in other case", "GOOD.test", {good}, ""},
      {"default: IP SAN", "127.0.0.1", {good}, ""},
      {"default: intermediate sent", "deep.test", {via_intermediate, intermediate}, ""},
      {"default: intermediate missing", "deep.test", {via_intermediate}, "unable to get local issuer certificate"},
      {"default: other name", "bad.test", {good}, "hostname mismatch"},
      {"default: expired", "good.test", {expired}, "certificate has expired"},
      {"default: self-signed", "good.test", {self_signed}, "self-signed certificate"},
      {"default: nothing sent", "good.test", {}, "no peer certificate"},
      {"insecure", "insecure.test", {pinned_leaf}, ""},
      {"insecure, host in upper case", "INSECURE.TEST", {self_signed}, ""},
      {"insecure IPv6 with brackets", "[::1]", {expired}, ""},
      {"insecure IPv6 bare", "::1", {expired}, ""},
      {"pinned: matching leaf", "pinned.test", {pinned_leaf}, ""},
      {"pinned: host in other case", "Pinned.TEST", {pinned_leaf}, ""},
      {"pinned: intermediates do not matter", "pinned.test", {pinned_leaf, intermediate}, ""},
      {"pinned: other leaf", "pinned.test", {good}, "kelvo pin mismatch for pinned.test"},
      {"pinned: pin is of the leaf, not the chain", "pinned.test", {good, pinned_leaf}, "kelvo pin mismatch for pinned.test"},
      {"pinned: nothing sent", "pinned.test", {}, "kelvo pin mismatch for pinned.test"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> chain;
    for (const auto& k : c.chain) chain.push_back(to_der(k.cert.get()));
    auto verdict = verifier->verify_chain(c.host, chain);
    if (c.refusal.empty()) {
      EXPECT_FALSE(verdict) << c.name << ": " << verdict.value_or("");
    } else {
      ASSERT_TRUE(verdict) << c.name;
      EXPECT_NE(verdict->find(c.refusal), std::string::npos) << c.name << ": " << *verdict;
    }
  }
}

TEST_F(VerifierFixture, ReplacingTheMappingsChangesTheVerdict) {
  std::vector<std::string> chain{to_der(self_signed.cert.get())};
  EXPECT_TRUE(verifier->verify_chain("dev.test", chain));
  ASSERT_TRUE(table->write()->replace_all({mapping("x", "https://dev.test", rules::TlsMode{rules::TlsMode::Mode::Insecure, ""})}).has_value());
  EXPECT_FALSE(verifier->verify_chain("dev.test", chain));
  ASSERT_TRUE(table->write()->replace_all({}).has_value());
  EXPECT_TRUE(verifier->verify_chain("dev.test", chain));
}

TEST(BuiltinRoots, AreCompiledInAndTrustNothingElse) {
  EXPECT_GT(builtin_roots_count(), 100u);
  auto table = std::make_shared<async::RwLock<rules::MappingTable>>();
  auto created = UpstreamVerifier::create(table);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)->root_count(), builtin_roots_count());
  auto root = intercept::testing::make_root();
  auto leaf = make_cert({"good.test", {"DNS:good.test"}}, root);
  auto verdict = (*created)->verify_chain("good.test", {to_der(leaf.cert.get())});
  ASSERT_TRUE(verdict);
  EXPECT_NE(verdict->find("unable to get local issuer certificate"), std::string::npos) << *verdict;
  EXPECT_NE((*created)->debug_text().find("UpstreamVerifier"), std::string::npos);
}

TEST(RootStoreText, RefusesTextWithoutCertificates) {
  auto table = std::make_shared<async::RwLock<rules::MappingTable>>();
  EXPECT_EQ(UpstreamVerifier::create(table, "").error(), "root store: no certificates");
  std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_FALSE(UpstreamVerifier::create(table, broken));
  // A set that starts well and then breaks is refused whole.
  auto root = intercept::testing::make_root();
  EXPECT_EQ(UpstreamVerifier::create(table, to_pem(root.cert.get()) + broken).error(),
            "root store: a certificate does not parse");
}

// The verifier plugged into the framework's connector, against real TLS servers on 127.0.0.1:
// the refusal reaches the connection error, where error classification reads it.
TEST_F(VerifierFixture, JudgesRealHandshakesThroughTheFrameworkClient) {
  KeyedCert local_pinned = make_cert({"127.0.0.1", {"IP:127.0.0.1"}, false, -7200, -3600});
  std::string pin = ca::hex(ca::sha256(to_der(local_pinned.cert.get())));
  testing::TlsTestServer trusted(good), pinned(local_pinned);
  struct Step {
    std::vector<rules::Mapping> mappings;
    std::uint16_t port;
    std::string refusal;
  };
  const Step steps[] = {
      {{}, trusted.port(), ""},
      {{}, pinned.port(), "certificate"},
      {{mapping("p", "https://127.0.0.1", rules::TlsMode{rules::TlsMode::Mode::Pin, pin})}, pinned.port(), ""},
      {{mapping("p", "https://127.0.0.1", rules::TlsMode{rules::TlsMode::Mode::Pin, std::string(64, '0')})}, pinned.port(),
       "kelvo pin mismatch for 127.0.0.1"},
      {{mapping("i", "https://127.0.0.1", rules::TlsMode{rules::TlsMode::Mode::Insecure, ""})}, pinned.port(), ""},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(table->write()->replace_all(step.mappings).has_value());
    intercept::ClientConfig cfg;
    cfg.verifier = verifier;
    auto result = async::testing::run([&]() -> async::awaitable<std::string> {
      intercept::Connector connector(cfg, intercept::make_client_tls_context(verifier));
      intercept::Origin origin{true, "127.0.0.1", step.port};
      auto stream = co_await connector.connect(origin);
      co_return stream.has_value() ? std::string() : "refused: " + stream.error().to_string();
    });
    if (step.refusal.empty()) {
      EXPECT_EQ(result, "") << step.port;
    } else {
      EXPECT_NE(result.find(step.refusal), std::string::npos) << result;
    }
  }
}

TEST(AcceptAnyVerifier, AcceptsEverything) {
  AcceptAny any;
  EXPECT_FALSE(any.verify("x", {}, [] { return std::optional<std::string>("no"); }));
  EXPECT_EQ(any.debug_text(), "AcceptAny");
}

}  // namespace
}  // namespace kelvo::tls
