#pragma once
// The shared driver of the library-backed decoders: each coding supplies one library step,
// the driver handles output limits, stream ends and concatenated streams.
#include <cstdint>
#include <memory>
#include <string>

#include "intercept/decode.h"

namespace kelvo::intercept::detail {

class CodecDecoder : public Decoder {
 public:
  DecodeStatus feed(std::string_view in, std::string& out, std::size_t max_out) final;
  DecodeStatus finish(std::string& out, std::size_t max_out) final;

 protected:
  enum class Step { progress, ended, error };

  struct Io {
    const std::uint8_t* in;
    std::size_t in_avail;
    std::uint8_t* out;
    std::size_t out_avail;
  };

  // One run of the library: reads from and writes to `io`, advancing it. On `error` it sets
  // `error_`.
  virtual Step step(Io& io) = 0;
  // Called when input follows the end of a stream: true when the coding allows another
  // stream to follow (and the library is reset for it).
  virtual bool restart() { return false; }

  std::string error_;

 private:
  DecodeStatus run(std::string_view in, std::string& out, std::size_t max_out);

  bool ended_ = false;
  bool saw_input_ = false;
};

std::unique_ptr<Decoder> make_zlib_decoder(bool gzip);
std::unique_ptr<Decoder> make_brotli_decoder();
std::unique_ptr<Decoder> make_zstd_decoder();

}  // namespace kelvo::intercept::detail
