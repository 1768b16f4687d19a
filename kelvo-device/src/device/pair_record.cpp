#include "device/pair_record.h"

#include <algorithm>
#include <cctype>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "devcert/x509.h"
#include "wir/plist_io.h"

namespace kelvo::device {
namespace {

Bytes data_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Certificates are data in records that devices write, but some tools store strings.
std::optional<std::string> text_of(const plist::Dict& d, std::string_view key) {
  const plist::Value* v = d.find(key);
  if (!v) return std::nullopt;
  if (auto* b = v->as_data()) return std::string(b->begin(), b->end());
  if (auto* s = v->as_string()) return *s;
  return std::nullopt;
}

}  // namespace

std::string new_host_id() {
  std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return id;
}

Result<PairRecord> generate_pair_record(std::string_view device_public_key_pem, std::string system_buid) {
  devcert::Key device_key = devcert::read_public_key(device_public_key_pem);
  if (!device_key) return protocol_error("pair record: device public key does not parse");
  devcert::Key root_key = devcert::generate_rsa(2048);
  devcert::Key host_key = devcert::generate_rsa(2048);
  if (!root_key || !host_key) return io_error("pair record: cannot generate RSA keys");
  devcert::Cert root = devcert::issue({root_key.get(), nullptr, root_key.get(), true, 0});
  if (!root) return io_error("pair record: cannot issue the root certificate");
  devcert::Cert host = devcert::issue({host_key.get(), root.get(), root_key.get(), false, 0});
  devcert::Cert dev = devcert::issue({device_key.get(), root.get(), root_key.get(), false, 0});
  if (!host || !dev) return io_error("pair record: cannot issue the certificates");
  PairRecord r;
  r.device_certificate = devcert::cert_pem(dev.get());
  r.host_certificate = devcert::cert_pem(host.get());
  r.host_private_key = devcert::private_key_pem(host_key.get());
  r.root_certificate = devcert::cert_pem(root.get());
  r.root_private_key = devcert::private_key_pem(root_key.get());
  r.host_id = new_host_id();
  r.system_buid = std::move(system_buid);
  return r;
}

plist::Dict pair_request_record(const PairRecord& r) {
  plist::Dict d;
  d.set("DeviceCertificate", data_of(r.device_certificate));
  d.set("HostCertificate", data_of(r.host_certificate));
  d.set("HostID", r.host_id);
  d.set("RootCertificate", data_of(r.root_certificate));
  d.set("SystemBUID", r.system_buid);
  return d;
}

plist::Dict to_dict(const PairRecord& r) {
  plist::Dict d;
  d.set("DeviceCertificate", data_of(r.device_certificate));
  if (r.escrow_bag) d.set("EscrowBag", *r.escrow_bag);
  d.set("HostCertificate", data_of(r.host_certificate));
  d.set("HostID", r.host_id);
  d.set("HostPrivateKey", data_of(r.host_private_key));
  d.set("RootCertificate", data_of(r.root_certificate));
  d.set("RootPrivateKey", data_of(r.root_private_key));
  d.set("SystemBUID", r.system_buid);
  return d;
}

Result<PairRecord> pair_record_from_dict(const plist::Dict& d) {
  PairRecord r;
  struct Field {
    const char* key;
    std::string* into;
  };
  // The root key is only needed to issue certificates, which is done once.
  const Field required[] = {{"DeviceCertificate", &r.device_certificate}, {"HostCertificate", &r.host_certificate},
                            {"HostPrivateKey", &r.host_private_key},     {"RootCertificate", &r.root_certificate},
                            {"HostID", &r.host_id},                      {"SystemBUID", &r.system_buid}};
  for (const auto& f : required) {
    auto v = text_of(d, f.key);
    if (!v) return protocol_error(std::string("pair record: missing or mistyped ") + f.key);
    *f.into = std::move(*v);
  }
  if (auto v = text_of(d, "RootPrivateKey")) r.root_private_key = std::move(*v);
  if (const plist::Value* bag = d.find("EscrowBag"); bag && bag->as_data()) r.escrow_bag = *bag->as_data();
  return r;
}

Bytes serialize(const PairRecord& record) { return plist::write_xml(to_dict(record)); }

Result<PairRecord> parse_pair_record(std::span<const std::uint8_t> bytes) {
  auto dict = parse_dict_payload(bytes);
  if (!dict) return DeviceError(dict.error().kind(), "pair record: " + dict.error().text());
  return pair_record_from_dict(dict.value());
}

}  // namespace kelvo::device
