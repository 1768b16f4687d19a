// gzip (RFC 1952) and deflate (RFC 1950 zlib-wrapped, or raw RFC 1951) through zlib.
#include <zlib.h>

#include <algorithm>
#include <string_view>

#include "intercept/body/decode_codec.h"

namespace kelvo::intercept::detail {
namespace {

// A zlib header starts with a byte whose low nibble is 8 (deflate) and whose window field is
// at most 7. Raw deflate never starts so in practice: that would be a stored block with
// non-zero padding bits.
bool looks_zlib_wrapped(std::uint8_t first) { return (first & 0x0F) == 0x08 && (first >> 4) <= 7; }

class ZlibDecoder final : public CodecDecoder {
 public:
  explicit ZlibDecoder(bool gzip) : gzip_(gzip) {}
  ~ZlibDecoder() override {
    if (initialised_) inflateEnd(&z_);
  }

 protected:
  Step step(Io& io) override {
    if (!initialised_) {
      if (io.in_avail == 0) return Step::progress;
      int bits = gzip_ ? 16 + MAX_WBITS : (looks_zlib_wrapped(io.in[0]) ? MAX_WBITS : -MAX_WBITS);
      if (inflateInit2(&z_, bits) != Z_OK) return fail("cannot start the inflater");
      initialised_ = true;
    }
    z_.next_in = const_cast<Bytef*>(io.in);
    z_.avail_in = static_cast<uInt>(std::min<std::size_t>(io.in_avail, 1u << 30));
    z_.next_out = io.out;
    z_.avail_out = static_cast<uInt>(io.out_avail);
    const uInt in_given = z_.avail_in;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    io.in += in_given - z_.avail_in;
    io.in_avail -= in_given - z_.avail_in;
    io.out = z_.next_out;
    io.out_avail = z_.avail_out;
    switch (rc) {
      case Z_STREAM_END: return Step::ended;
      case Z_OK:
      case Z_BUF_ERROR: return Step::progress;
      case Z_NEED_DICT: return fail("a preset dictionary is required");
      default: return fail(z_.msg ? z_.msg : "inflate failed");
    }
  }

  bool restart() override { return gzip_ && inflateReset(&z_) == Z_OK; }

 private:
  Step fail(std::string_view why) {
    error_ = std::string(gzip_ ? "gzip" : "deflate") + " data corrupt: " + std::string(why);
    return Step::error;
  }

  bool gzip_;
  bool initialised_ = false;
  z_stream z_{};
};

}  // namespace

std::unique_ptr<Decoder> make_zlib_decoder(bool gzip) { return std::make_unique<ZlibDecoder>(gzip); }

}  // namespace kelvo::intercept::detail
