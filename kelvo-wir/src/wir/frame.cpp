#include "wir/frame.h"

#include "wir/plist_io.h"

namespace kelvo::wir {

void FrameDecoder::extend(std::span<const std::uint8_t> chunk) {
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

Result<std::optional<RawFrame>> FrameDecoder::next_frame() {
  if (buffer_.size() < 4) return std::optional<RawFrame>();
  std::uint64_t n = std::uint64_t{buffer_[0]} << 24 | std::uint64_t{buffer_[1]} << 16 |
                    std::uint64_t{buffer_[2]} << 8 | buffer_[3];
  if (n > kMaxFramePayload) return WirError::too_large(n);
  if (buffer_.size() < n + 4) return std::optional<RawFrame>();

  // Parsed in place, then consumed whatever the outcome; later frames move to the front.
  auto read = plist::read_any(std::span<const std::uint8_t>(buffer_.data() + 4, n));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n + 4));

  if (!read) return WirError::plist(read.error());
  plist::Dict* root = read->as_dict();
  if (!root) return WirError::malformed("root not dict");
  auto selector = root->take("__selector");
  if (!selector || !selector->as_string()) return WirError::malformed("missing __selector");
  RawFrame frame{std::move(*std::get_if<std::string>(&selector->storage())), {}};
  if (auto arg = root->take("__argument"); arg && arg->as_dict())
    frame.argument = std::move(*arg->as_dict());
  return std::optional<RawFrame>(std::move(frame));
}

Bytes encode_frame(std::string selector, plist::Dict argument) {
  plist::Dict root;
  root.set("__selector", std::move(selector));
  root.set("__argument", std::move(argument));
  Bytes payload = plist::write_binary(root);
  auto n = static_cast<std::uint32_t>(payload.size());
  Bytes out;
  out.reserve(4 + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace kelvo::wir
