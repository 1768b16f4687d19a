#include "intercept/decode.h"

#include <algorithm>

#include "intercept/body/decode_codec.h"
#include "intercept/field_list.h"
#include "intercept/headers.h"

namespace kelvo::intercept {

namespace {

// Decoded bytes are produced in pieces of this size, so one call never reserves more.
constexpr std::size_t kPiece = 16 * 1024;

}  // namespace

std::optional<ContentCoding> parse_content_coding(std::string_view token) {
  token = trim_ows(token);
  if (iequals(token, "gzip") || iequals(token, "x-gzip")) return ContentCoding::gzip;
  if (iequals(token, "deflate")) return ContentCoding::deflate;
  if (iequals(token, "br")) return ContentCoding::br;
  if (iequals(token, "zstd")) return ContentCoding::zstd;
  return std::nullopt;
}

std::string_view coding_name(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::gzip: return "gzip";
    case ContentCoding::deflate: return "deflate";
    case ContentCoding::br: return "br";
    case ContentCoding::zstd: return "zstd";
  }
  return "";
}

std::unique_ptr<Decoder> make_decoder(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::gzip: return detail::make_zlib_decoder(true);
    case ContentCoding::deflate: return detail::make_zlib_decoder(false);
    case ContentCoding::br: return detail::make_brotli_decoder();
    case ContentCoding::zstd: return detail::make_zstd_decoder();
  }
  return nullptr;
}

namespace detail {

DecodeStatus CodecDecoder::feed(std::string_view in, std::string& out, std::size_t max_out) {
  if (!in.empty()) saw_input_ = true;
  return run(in, out, max_out);
}

DecodeStatus CodecDecoder::finish(std::string& out, std::size_t max_out) {
  DecodeStatus st = run({}, out, max_out);
  if (st.ok() && !st.output_full && saw_input_ && !ended_) {
    error_ = "truncated input: the encoded stream stops before its end";
    st.error = error_;
  }
  return st;
}

DecodeStatus CodecDecoder::run(std::string_view in, std::string& out, std::size_t max_out) {
  DecodeStatus st;
  if (!error_.empty()) {
    st.error = error_;
    return st;
  }
  Io io{reinterpret_cast<const std::uint8_t*>(in.data()), in.size(), nullptr, 0};
  std::size_t produced = 0;
  for (;;) {
    if (ended_) {
      if (io.in_avail == 0) break;
      if (!restart()) {
        error_ = "unexpected data after the end of the encoded stream";
        break;
      }
      ended_ = false;
    }
    if (produced == max_out) {
      st.output_full = true;
      break;
    }
    const std::size_t room = std::min(max_out - produced, kPiece);
    const std::size_t base = out.size();
    out.resize(base + room);
    io.out = reinterpret_cast<std::uint8_t*>(out.data() + base);
    io.out_avail = room;
    const std::size_t in_before = io.in_avail;
    const Step s = step(io);
    const std::size_t written = room - io.out_avail;
    out.resize(base + written);
    produced += written;
    if (s == Step::error) break;
    if (s == Step::ended) {
      ended_ = true;
      continue;
    }
    // No progress means the library wants more input; a partly filled piece with all input
    // taken means everything available was decoded.
    if (written == 0 && io.in_avail == in_before) break;
    if (io.in_avail == 0 && written < room) break;
  }
  // The contract: all input is taken unless the output is full or the input is corrupt.
  if (error_.empty() && !st.output_full && io.in_avail > 0) error_ = "the decoder stopped making progress";
  st.consumed = in.size() - io.in_avail;
  st.error = error_;
  if (!st.ok()) st.output_full = false;
  return st;
}

}  // namespace detail
}  // namespace kelvo::intercept
