#include "ca/ca.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/bn.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "intercept/openssl_error.h"
#include "protocol/base64.h"
#include "text/utf8.h"

namespace kelvo::ca {
namespace fs = std::filesystem;
namespace {

std::string errno_text(const fs::path& p, int err) { return p.string() + ": " + std::strerror(err); }

struct Bio {
  BIO* b = BIO_new(BIO_s_mem());
  ~Bio() { BIO_free(b); }
  std::string str() const {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<std::size_t>(n));
  }
};

using async::TextResult;

struct Generated {
  std::string cert_pem;
  std::string key_pem;
};

// Generated is built from a string too (its first member is one): each side is named.
TextResult<Generated> generate_failed(std::string text) { return {async::in_place_error, std::move(text)}; }

TextResult<Generated> generate() {
  Generated g;
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  if (!key) return generate_failed(intercept::openssl_error_text("generate CA key"));
  std::unique_ptr<X509, CertDeleter> cert(X509_new());
  X509_set_version(cert.get(), 2);
  // A random positive 127-bit serial.
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z");
  ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(kCommonName), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,keyCertSign,cRLSign"},
      {NID_subject_key_identifier, "hash"},
  };
  for (auto [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return generate_failed(intercept::openssl_error_text("CA extension"));
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return generate_failed(intercept::openssl_error_text("sign CA"));

  Bio cb, kb;
  if (!PEM_write_bio_X509(cb.b, cert.get()) ||
      !PEM_write_bio_PrivateKey(kb.b, key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return generate_failed(intercept::openssl_error_text("encode CA"));
  g.cert_pem = cb.str();
  g.key_pem = kb.str();
  return {async::in_place_value, std::move(g)};
}

// Writes `data` to a fresh temporary file beside `final` with `mode`; returns its path or "".
std::string write_temp(const fs::path& final, const std::string& data, mode_t mode, std::string& error) {
  std::string tmp = final.string() + ".tmp." + std::to_string(getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    error = errno_text(tmp, errno);
    return "";
  }
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno_text(tmp, errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return "";
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    error = errno_text(tmp, errno);
    ::unlink(tmp.c_str());
    return "";
  }
  return tmp;
}

// Both files are written to temporary names first and moved into place only when both
// are complete, so a failure part-way never leaves half a pair behind.
std::string write_pair(const fs::path& crt, const fs::path& key, const Generated& g) {
  std::string error;
  std::string crt_tmp = write_temp(crt, g.cert_pem, 0666, error);
  if (crt_tmp.empty()) return error;
  std::string key_tmp = write_temp(key, g.key_pem, 0600, error);
  if (key_tmp.empty()) {
    ::unlink(crt_tmp.c_str());
    return error;
  }
  // link() refuses an existing target: the key file is created exclusively.
  if (::link(key_tmp.c_str(), key.c_str()) != 0) {
    error = errno_text(key, errno);
    ::unlink(crt_tmp.c_str());
    ::unlink(key_tmp.c_str());
    return error;
  }
  ::unlink(key_tmp.c_str());
  if (::rename(crt_tmp.c_str(), crt.c_str()) != 0) {
    error = errno_text(crt, errno);
    ::unlink(crt_tmp.c_str());
    ::unlink(key.c_str());
    return error;
  }
  return "";
}

// The file's text, or why it cannot be read; a text and an error are both strings, so each
// side is named.
TextResult<std::string> read_text(const fs::path& p) {
  auto fail = [](std::string e) { return TextResult<std::string>(async::in_place_error, std::move(e)); };
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(errno_text(p, errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(errno_text(p, errno));
  std::string out = ss.str();
  if (!text::is_valid_utf8(out)) return fail(p.string() + ": stream did not contain valid UTF-8");
  return TextResult<std::string>(async::in_place_value, std::move(out));
}

bool present(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::optional<std::string> pem_to_der(std::string_view text) {
  std::string joined;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 5) != "-----") joined.append(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto first = joined.find_first_not_of(" \t\r\n\f\v");
  auto last = joined.find_last_not_of(" \t\r\n\f\v");
  std::string trimmed = first == std::string::npos ? "" : joined.substr(first, last - first + 1);
  auto d = protocol::base64_decode(trimmed);
  if (!d) return std::nullopt;
  return std::move(*d);
}

TextResult<CaHandle> load_or_create(const fs::path& state_dir) {
  fs::path dir = state_dir / "ca";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return dir.string() + ": " + ec.message();
  fs::path key_path = dir / "ca.key";
  fs::path crt_path = dir / "ca.crt";
  bool have_key = present(key_path);
  bool have_crt = present(crt_path);
  if (have_key != have_crt) {
    return std::string("CA 状态不一致：") + (have_key ? "ca.crt" : "ca.key") + " 缺失而另一文件存在；请清空 " +
           dir.string() + " 后重启以重新生成";
  }
  if (!have_key) {
    auto g = generate();
    if (!g) return g.error();
    if (auto e = write_pair(crt_path, key_path, *g); !e.empty()) return e;
  }

  auto key_text = read_text(key_path);
  if (!key_text) return key_text.error();
  auto cert_text = read_text(crt_path);
  if (!cert_text) return cert_text.error();
  const std::string& key_pem = *key_text;
  const std::string& cert_pem = *cert_text;
  auto der = pem_to_der(cert_pem);
  if (!der) return std::string("invalid ca.crt PEM");
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!key) {
    // An empty or cut key (a crash or a full disk while it was copied) is fixed by a new root.
    ERR_clear_error();
    const bool empty = key_pem.find_first_not_of(" \t\r\n") == std::string::npos;
    return "ca.key in " + dir.string() + (empty ? " is empty" : " is not a complete private key") +
           "; remove both files to create a new root";
  }
  std::shared_ptr<EVP_PKEY> key_sp(key, KeyDeleter{});
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  if (!cert) return intercept::openssl_error_text("ca.crt");
  std::shared_ptr<X509> cert_sp(cert, CertDeleter{});
  // A key that does not belong to the certificate would issue leaves no client accepts.
  if (X509_check_private_key(cert, key) != 1) {
    ERR_clear_error();
    return "ca.key does not match ca.crt in " + dir.string() + "; remove both files to create a new root";
  }
  return CaHandle{cert_sp, key_sp, cert_pem, hex(sha256(*der)), protocol::base64_encode(*der)};
}

}  // namespace kelvo::ca
