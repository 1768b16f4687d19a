#include "intercept/decode_body.h"

#include <memory>
#include <string>

#include "intercept/field_list.h"

namespace kelvo::intercept {
namespace {

class DecodedSource final : public BodySource {
 public:
  DecodedSource(Body encoded, ContentCoding coding)
      : encoded_(std::move(encoded)), coding_(coding), decoder_(make_decoder(coding)) {}

  awaitable<Frame> next() override {
    for (;;) {
      if (done_) co_return Frame::make_end();
      if (draining_ || input_pos_ < input_.size()) {
        std::string out;
        DecodeStatus st = decoder_->feed(std::string_view(input_).substr(input_pos_), out, kDecodedFrameMax);
        input_pos_ += st.consumed;
        if (input_pos_ == input_.size()) {
          input_.clear();
          input_pos_ = 0;
        }
        if (auto f = take(st, std::move(out))) co_return std::move(*f);
        continue;
      }
      if (input_over_) {
        std::string out;
        DecodeStatus st = decoder_->finish(out, kDecodedFrameMax);
        if (auto f = take(st, std::move(out))) co_return std::move(*f);
        if (draining_) continue;
        done_ = true;
        if (trailers_) co_return Frame::make_trailers(std::move(*trailers_));
        co_return Frame::make_end();
      }
      Frame f = co_await encoded_.next();
      switch (f.kind) {
        case Frame::Kind::data: input_ = std::move(f.data); break;
        case Frame::Kind::trailers: trailers_ = std::move(f.trailers); break;
        case Frame::Kind::end: input_over_ = true; break;
        case Frame::Kind::error: done_ = true; co_return f;
      }
    }
  }

 private:
  // The frame to hand out after a decoder call, if any.
  std::optional<Frame> take(const DecodeStatus& st, std::string out) {
    if (!st.ok()) {
      done_ = true;
      return Frame::make_error(Error("decode " + std::string(coding_name(coding_)) + " body").caused_by(Error(st.error)));
    }
    draining_ = st.output_full;
    if (out.empty()) return std::nullopt;
    return Frame::make_data(std::move(out));
  }

  Body encoded_;
  ContentCoding coding_;
  std::unique_ptr<Decoder> decoder_;
  std::string input_;  // the encoded chunk being decoded, from input_pos_ on
  std::size_t input_pos_ = 0;
  bool draining_ = false;  // the decoder stopped at the frame limit and has more
  bool input_over_ = false;
  bool done_ = false;
  std::optional<Headers> trailers_;
};

}  // namespace

Body decode_body(Body encoded, ContentCoding coding) {
  return Body::from_source(std::make_unique<DecodedSource>(std::move(encoded), coding));
}

std::optional<ContentCoding> single_content_coding(const Headers& headers) {
  std::optional<std::string_view> only;
  for (std::string_view value : headers.get_all("content-encoding")) {
    bool second = any_list_element(value, [&](std::string_view piece) {
      if (only) return true;  // a second piece
      only = piece;
      return false;
    });
    if (second) return std::nullopt;
  }
  if (!only) return std::nullopt;
  return parse_content_coding(*only);
}

bool decode_response(Response& response) {
  auto coding = single_content_coding(response.headers);
  if (!coding) return false;
  response.headers.remove("content-encoding");
  response.headers.remove("content-length");
  response.body = decode_body(std::move(response.body), *coding);
  return true;
}

}  // namespace kelvo::intercept
