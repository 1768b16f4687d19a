#include "device/frames.h"

#include <string>

#include "wir/plist_io.h"

namespace kelvo::device {
namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}
void put_le32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

DeviceError too_large(const char* what, std::uint64_t n) {
  return protocol_error(std::string(what) + " frame too large: " + std::to_string(n) + " bytes");
}

void consume(Bytes& buffer, std::size_t n) {
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

Result<plist::Dict> parse_dict_payload(std::span<const std::uint8_t> payload) {
  auto read = plist::read_any(payload);
  if (!read) return protocol_error("plist error: " + read.error());
  plist::Dict* root = read->as_dict();
  if (!root) return protocol_error("plist error: root is not a dictionary");
  return std::move(*root);
}

void UsbmuxDecoder::extend(std::span<const std::uint8_t> chunk) {
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

Result<std::optional<UsbmuxMessage>> UsbmuxDecoder::next() {
  if (failed_) return *failed_;
  if (buffer_.size() < kUsbmuxHeader) return std::optional<UsbmuxMessage>();
  const std::uint64_t total = le32(buffer_.data());
  const std::uint32_t version = le32(buffer_.data() + 4);
  const std::uint32_t type = le32(buffer_.data() + 8);
  const std::uint32_t tag = le32(buffer_.data() + 12);
  if (total < kUsbmuxHeader) return *(failed_ = protocol_error("usbmuxd frame length below its header"));
  if (total - kUsbmuxHeader > kMaxPayload) return *(failed_ = too_large("usbmuxd", total - kUsbmuxHeader));
  if (version != kUsbmuxVersionPlist || type != kUsbmuxMessagePlist)
    return *(failed_ = protocol_error("usbmuxd frame is not a property list (version " +
                                      std::to_string(version) + ", message " + std::to_string(type) + ")"));
  if (buffer_.size() < total) return std::optional<UsbmuxMessage>();
  auto body = parse_dict_payload(std::span(buffer_.data() + kUsbmuxHeader, total - kUsbmuxHeader));
  consume(buffer_, total);
  if (!body) return body.error();
  return std::optional<UsbmuxMessage>(UsbmuxMessage{tag, std::move(body.value())});
}

Bytes encode_usbmux(std::uint32_t tag, const plist::Dict& body) {
  Bytes payload = plist::write_xml(body);
  Bytes out;
  out.reserve(kUsbmuxHeader + payload.size());
  put_le32(out, static_cast<std::uint32_t>(kUsbmuxHeader + payload.size()));
  put_le32(out, kUsbmuxVersionPlist);
  put_le32(out, kUsbmuxMessagePlist);
  put_le32(out, tag);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void LockdownDecoder::extend(std::span<const std::uint8_t> chunk) {
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

Result<std::optional<plist::Dict>> LockdownDecoder::next() {
  if (failed_) return *failed_;
  if (buffer_.size() < 4) return std::optional<plist::Dict>();
  const std::uint64_t n = be32(buffer_.data());
  if (n > kMaxPayload) return *(failed_ = too_large("lockdown", n));
  if (buffer_.size() < n + 4) return std::optional<plist::Dict>();
  auto body = parse_dict_payload(std::span(buffer_.data() + 4, n));
  consume(buffer_, n + 4);
  if (!body) return body.error();
  return std::optional<plist::Dict>(std::move(body.value()));
}

Bytes encode_lockdown(const plist::Dict& body) {
  Bytes payload = plist::write_xml(body);
  Bytes out;
  out.reserve(4 + payload.size());
  put_be32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace kelvo::device
