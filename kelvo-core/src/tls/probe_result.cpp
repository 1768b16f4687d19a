#include "tls/probe_result.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "ca/ca.h"

namespace kelvo::tls {
namespace {

std::string subject_line(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Short names, "=" without spaces, ", " between attributes, UTF-8 kept, control bytes escaped.
  const unsigned long flags = XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN | ASN1_STRFLGS_UTF8_CONVERT |
                              ASN1_STRFLGS_ESC_CTRL | ASN1_STRFLGS_DUMP_UNKNOWN | ASN1_STRFLGS_DUMP_DER;
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, flags);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n > 0 ? n : 0));
  BIO_free(bio);
  return out;
}

}  // namespace

nlohmann::json ProbeResult::to_json() const {
  return nlohmann::json{{"notAfter", not_after}, {"sha256", sha256}, {"subject", subject}};
}

std::string format_not_after(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

ProbeOutcome describe_leaf(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    return {async::in_place_error, reason ? reason : "certificate does not parse"};
  }
  ProbeResult r;
  r.sha256 = ca::hex(ca::sha256(der));
  r.subject = subject_line(cert.get());
  r.not_after = format_not_after(X509_get0_notAfter(cert.get()));
  return {async::in_place_value, std::move(r)};
}

}  // namespace kelvo::tls
