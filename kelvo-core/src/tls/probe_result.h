#pragma once
// What a TLS probe reports of an upstream's leaf certificate.
#include <openssl/asn1.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "async/result.h"

namespace kelvo::tls {

struct ProbeResult {
  std::string sha256;     // lower-case hex SHA-256 of the leaf DER, offered as a pin
  std::string subject;    // one line: "CN=host, O=org", attributes in certificate order
  std::string not_after;  // format_not_after of the end of validity

  // {"notAfter", "sha256", "subject"}
  nlohmann::json to_json() const;
};

// A ProbeResult can be built from a string (its first member is one), so neither side converts
// implicitly: build an outcome with async::in_place_value or async::in_place_error.
using ProbeOutcome = async::TextResult<ProbeResult>;

// The leaf's fingerprint, subject and expiry; the parser's error text when the DER is no
// certificate.
ProbeOutcome describe_leaf(std::string_view der);

// "YYYY-MM-DDTHH:MM:SSZ", the year with at least four digits.
std::string format_not_after(const ASN1_TIME* t);

}  // namespace kelvo::tls
