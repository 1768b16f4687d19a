#include "ca/ca.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

using namespace kelvo;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/kelvo-ca-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Runs the openssl command line on a file and returns its output.
std::string openssl(const std::string& args) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(("openssl " + args + " 2>&1").c_str(), "r"), pclose);
  char buf[512];
  while (p && fgets(buf, sizeof buf, p.get())) out += buf;
  return out;
}

}  // namespace

TEST(Ca, FreshStateDirCreatesTheRootAsSpecified) {
  TempDir t;
  auto state = t.path / "nested" / "state";
  auto r = ca::load_or_create(state);
  ASSERT_TRUE(r) << r.error();
  auto crt = state / "ca" / "ca.crt";
  auto key = state / "ca" / "ca.key";
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(r->cert_pem, slurp(crt));

  auto text = openssl("x509 -noout -text -in '" + crt.string() + "'");
  EXPECT_NE(text.find("Subject: CN = Kelvo Dev Root CA"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: CN = Kelvo Dev Root CA"), std::string::npos);
  EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 1975 GMT"), std::string::npos);
  EXPECT_NE(text.find("Not After : Jan  1 00:00:00 4096 GMT"), std::string::npos);
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("prime256v1"), std::string::npos);
  EXPECT_NE(text.find("CA:TRUE"), std::string::npos);
  EXPECT_NE(text.find("Certificate Sign, CRL Sign"), std::string::npos);
  EXPECT_EQ(text.find("Subject Alternative Name"), std::string::npos);
  EXPECT_NE(openssl("x509 -noout -subject -nameopt multiline,show_type -in '" + crt.string() + "'").find("UTF8STRING"),
            std::string::npos);

  // The fingerprint is the SHA-256 of the DER, in lower-case hex.
  auto fp = openssl("x509 -noout -fingerprint -sha256 -in '" + crt.string() + "'");
  std::string digits;
  for (char c : fp.substr(fp.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(std::tolower(c));
  EXPECT_EQ(r->fingerprint, digits);
  EXPECT_EQ(r->fingerprint.size(), 64u);

  // Nothing but the pair is left in the folder.
  int files = 0;
  for (auto& e : fs::directory_iterator(state / "ca")) ++files, (void)e;
  EXPECT_EQ(files, 2);
}

TEST(Ca, SecondLoadReusesTheRootAndCrlfLoadsAlike) {
  TempDir t;
  auto first = ca::load_or_create(t.path);
  ASSERT_TRUE(first);
  auto second = ca::load_or_create(t.path);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->fingerprint, second->fingerprint);
  EXPECT_EQ(first->der_b64, second->der_b64);

  auto crt = t.path / "ca" / "ca.crt";
  std::string pem = slurp(crt), crlf;
  for (char c : pem) c == '\n' ? crlf += "\r\n" : crlf += c;
  spit(crt, crlf);
  auto third = ca::load_or_create(t.path);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->fingerprint, first->fingerprint);
}

TEST(Ca, OneFileMissingNamesItAndWritesNothing) {
  for (const char* present : {"ca.key", "ca.crt"}) {
    TempDir t;
    fs::create_directories(t.path / "ca");
    spit(t.path / "ca" / present, "x");
    auto r = ca::load_or_create(t.path);
    ASSERT_FALSE(r);
    std::string missing = std::string(present) == "ca.key" ? "ca.crt" : "ca.key";
    EXPECT_EQ(r.error(), "CA 状态不一致：" + missing + " 缺失而另一文件存在；请清空 " + (t.path / "ca").string() +
                           " 后重启以重新生成");
    EXPECT_FALSE(fs::exists(t.path / "ca" / missing));
  }
}

TEST(Ca, BadPemAndMismatchedKeyAreErrors) {
  TempDir t;
  ASSERT_TRUE(ca::load_or_create(t.path).has_value());
  auto crt = t.path / "ca" / "ca.crt";
  auto good = slurp(crt);
  spit(crt, "-----BEGIN CERTIFICATE-----\nnot*base64\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(ca::load_or_create(t.path).error(), "invalid ca.crt PEM");

  // A certificate from another root beside this key.
  TempDir other;
  ASSERT_TRUE(ca::load_or_create(other.path).has_value());
  spit(crt, slurp(other.path / "ca" / "ca.crt"));
  auto r = ca::load_or_create(t.path);
  EXPECT_FALSE(r);
  EXPECT_NE(r.error().find("does not match"), std::string::npos) << r.error();
}

TEST(Ca, EmptyOrCutKeyNamesTheFileAndTheRemedy) {
  TempDir t;
  ASSERT_TRUE(ca::load_or_create(t.path).has_value());
  const auto key = t.path / "ca" / "ca.key";
  const std::string good = slurp(key);
  const std::string remedy = "; remove both files to create a new root";
  const std::string where = "ca.key in " + (t.path / "ca").string();
  const std::pair<std::string, std::string> cases[] = {
      {"", where + " is empty" + remedy},
      {"\n", where + " is empty" + remedy},
      {good.substr(0, good.size() / 2), where + " is not a complete private key" + remedy},
      {good.substr(0, good.find('\n') + 1), where + " is not a complete private key" + remedy},
  };
  for (const auto& [content, error] : cases) {
    spit(key, content);
    auto r = ca::load_or_create(t.path);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error(), error) << content;
  }
  spit(key, good);
  EXPECT_TRUE(ca::load_or_create(t.path).has_value());
}

TEST(Ca, HexAndPemToDer) {
  EXPECT_EQ(ca::hex(std::string("\x00\xab", 2)), "00ab");
  EXPECT_EQ(ca::hex(""), "");
  EXPECT_EQ(ca::pem_to_der("-----BEGIN X-----\nZm9v\nYmFy\n-----END X-----\n"), "foobar");
  EXPECT_EQ(ca::pem_to_der("-----BEGIN X-----\r\nZm8=\r\n-----END X-----\r\n"), "fo");
  EXPECT_FALSE(ca::pem_to_der("-----BEGIN X-----\nZm8\n-----END X-----\n"));
}
