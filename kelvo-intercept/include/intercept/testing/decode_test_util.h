#pragma once
// Test helpers for the decoders and the body tools built on them: encoders, a body that
// yields a given list of frames, and a way to run a coroutine to its end.
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <deque>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <boost/asio/use_future.hpp>

#include "intercept/body.h"

namespace kelvo::intercept::test {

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

// Yields `frames` in order, then the end.
class ScriptedSource : public BodySource {
 public:
  explicit ScriptedSource(std::vector<Frame> frames) : frames_(frames.begin(), frames.end()) {}
  awaitable<Frame> next() override {
    if (frames_.empty()) co_return Frame::make_end();
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    co_return f;
  }

 private:
  std::deque<Frame> frames_;
};

inline Body scripted_body(std::vector<Frame> frames) {
  return Body::from_source(std::make_unique<ScriptedSource>(std::move(frames)));
}

inline std::vector<Frame> data_frames(std::string_view bytes, std::size_t piece) {
  std::vector<Frame> out;
  for (std::size_t pos = 0; pos < bytes.size(); pos += piece) out.push_back(Frame::make_data(std::string(bytes.substr(pos, piece))));
  return out;
}

// Runs `make()`'s coroutine on a fresh io_context until it ends and returns its value.
template <class Make>
auto run(Make make) {
  async::asio::io_context io;
  auto fut = async::asio::co_spawn(io, make(), async::asio::use_future);
  io.run();
  return fut.get();
}

struct Drained {
  std::string data;
  std::vector<Frame> frames;  // every frame read, the last one included
};

// Reads `body` to its last frame.
inline awaitable<Drained> drain(Body body) {
  Drained d;
  for (;;) {
    Frame f = co_await body.next();
    if (f.is_data()) d.data += f.data;
    bool last = f.is_last();
    d.frames.push_back(std::move(f));
    if (last) co_return d;
  }
}

}  // namespace kelvo::intercept::test
