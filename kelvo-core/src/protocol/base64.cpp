#include "protocol/base64.h"

#include <array>
#include <cstdint>

namespace kelvo::protocol {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

std::string symbol_error(const char* what, std::size_t offset, unsigned char byte) {
  return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (in.size() - i == 1) {
    std::uint32_t v = b(i) << 16;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out += "==";
  } else if (in.size() - i == 2) {
    std::uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

Base64Decoded base64_decode(std::string_view text) {
  auto fail = [](std::string e) { return Base64Decoded(async::in_place_error, std::move(e)); };
  std::size_t pad_at = text.find('=');
  std::size_t data_len = pad_at == std::string_view::npos ? text.size() : pad_at;
  for (std::size_t i = 0; i < data_len; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (kTable[c] < 0) {
      return fail(symbol_error("Invalid symbol", i, c));
    }
  }
  std::size_t leftover = data_len % 4;
  if (pad_at == std::string_view::npos) {
    if (leftover == 1) {
      return fail("Invalid input length: " + std::to_string(text.size()));
    }
    if (leftover != 0) {
      return fail("Invalid padding");
    }
  } else {
    // Padding may only follow two or three symbols of a group, and only padding may follow it.
    if (leftover < 2) {
      return fail(symbol_error("Invalid symbol", pad_at, '='));
    }
    for (std::size_t i = pad_at; i < text.size(); ++i) {
      if (text[i] != '=') {
        return fail(symbol_error("Invalid symbol", pad_at, '='));
      }
    }
    if (text.size() % 4 != 0 || text.size() - pad_at != 4 - leftover) {
      return fail("Invalid padding");
    }
  }
  if (leftover >= 2) {
    auto last = static_cast<unsigned char>(text[data_len - 1]);
    int unused_mask = leftover == 2 ? 0x0F : 0x03;
    if (kTable[last] & unused_mask) {
      return fail(symbol_error("Invalid last symbol", data_len - 1, last));
    }
  }
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    acc = acc << 6 | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  return Base64Decoded(async::in_place_value, std::move(out));
}

}  // namespace kelvo::protocol
