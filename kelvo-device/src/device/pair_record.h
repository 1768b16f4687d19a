#pragma once
// The pair record: what a host and a device exchange to trust each other, as the multiplexer
// stores it and as lockdown's Pair request carries it.
#include <optional>
#include <string>

#include "device/error.h"
#include "device/frames.h"

namespace kelvo::device {

struct PairRecord {
  std::string device_certificate;  // PEM texts
  std::string host_certificate;
  std::string host_private_key;
  std::string root_certificate;
  std::string root_private_key;
  std::string host_id;      // upper-case UUID
  std::string system_buid;
  std::optional<Bytes> escrow_bag;  // given by the device when it accepts the pairing
};

// Generates the root and host keys and certificates (RSA-2048) and issues the device
// certificate over the device's public key (PEM, PKCS#1 or SubjectPublicKeyInfo), with a fresh
// host id.
Result<PairRecord> generate_pair_record(std::string_view device_public_key_pem, std::string system_buid);

// A new UUID v4, hyphenated, upper case.
std::string new_host_id();

plist::Dict to_dict(const PairRecord& record);
// What the Pair request sends: the certificates and ids, never the private keys.
plist::Dict pair_request_record(const PairRecord& record);
Result<PairRecord> pair_record_from_dict(const plist::Dict& dict);

// Serialised as the multiplexer stores it (an XML property list), and back.
Bytes serialize(const PairRecord& record);
Result<PairRecord> parse_pair_record(std::span<const std::uint8_t> bytes);

}  // namespace kelvo::device
