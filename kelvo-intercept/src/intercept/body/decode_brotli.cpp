// br (RFC 7932) through the brotli library.
#include <brotli/decode.h>

#include "intercept/body/decode_codec.h"

namespace kelvo::intercept::detail {
namespace {

class BrotliDecoder final : public CodecDecoder {
 public:
  BrotliDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecoder() override {
    if (state_) BrotliDecoderDestroyInstance(state_);
  }

 protected:
  Step step(Io& io) override {
    if (!state_) {
      error_ = "br: cannot start the decoder";
      return Step::error;
    }
    const auto rc = BrotliDecoderDecompressStream(state_, &io.in_avail, &io.in, &io.out_avail, &io.out, nullptr);
    switch (rc) {
      case BROTLI_DECODER_RESULT_SUCCESS: return Step::ended;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: return Step::progress;
      default:
        error_ = std::string("br data corrupt: ") +
                 BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_));
        return Step::error;
    }
  }

 private:
  BrotliDecoderState* state_;
};

}  // namespace

std::unique_ptr<Decoder> make_brotli_decoder() { return std::make_unique<BrotliDecoder>(); }

}  // namespace kelvo::intercept::detail
