#pragma once
// Encoders for tests of the decoders and of the tools built on them.
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace intercept::test {

enum class Wrap { gzip, zlib, raw_deflate, br, zstd };

inline std::string deflate_with(int window_bits, std::string_view plain) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, plain.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string encode(Wrap wrap, std::string_view plain) {
  switch (wrap) {
    case Wrap::gzip: return deflate_with(16 + MAX_WBITS, plain);
    case Wrap::zlib: return deflate_with(MAX_WBITS, plain);
    case Wrap::raw_deflate: return deflate_with(-MAX_WBITS, plain);
    case Wrap::br: {
      std::size_t n = BrotliEncoderMaxCompressedSize(plain.size());
      std::string out(n ? n : 16, '\0');
      n = out.size();
      if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                 reinterpret_cast<const std::uint8_t*>(plain.data()), &n,
                                 reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli");
      out.resize(n);
      return out;
    }
    case Wrap::zstd: {
      std::string out(ZSTD_compressBound(plain.size()), '\0');
      std::size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
      if (ZSTD_isError(n)) throw std::runtime_error("zstd");
      out.resize(n);
      return out;
    }
  }
  return {};
}

}  // namespace intercept::test
