// zstd (RFC 8878) through the zstd library; its default window limit bounds the memory a
// frame may ask for.
#include <zstd.h>

#include "intercept/body/decode_codec.h"

namespace kelvo::intercept::detail {
namespace {

class ZstdDecoder final : public CodecDecoder {
 public:
  ZstdDecoder() : ctx_(ZSTD_createDCtx()) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }

 protected:
  Step step(Io& io) override {
    if (!ctx_) {
      error_ = "zstd: cannot start the decoder";
      return Step::error;
    }
    ZSTD_inBuffer in{io.in, io.in_avail, 0};
    ZSTD_outBuffer out{io.out, io.out_avail, 0};
    const std::size_t rc = ZSTD_decompressStream(ctx_, &out, &in);
    io.in += in.pos;
    io.in_avail -= in.pos;
    io.out += out.pos;
    io.out_avail -= out.pos;
    if (ZSTD_isError(rc)) {
      error_ = std::string("zstd data corrupt: ") + ZSTD_getErrorName(rc);
      return Step::error;
    }
    // 0: a frame is complete and flushed. The context starts the next frame by itself.
    return rc == 0 ? Step::ended : Step::progress;
  }

  bool restart() override { return true; }

 private:
  ZSTD_DCtx* ctx_;
};

}  // namespace

std::unique_ptr<Decoder> make_zstd_decoder() { return std::make_unique<ZstdDecoder>(); }

}  // namespace kelvo::intercept::detail
