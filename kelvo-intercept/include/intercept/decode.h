#pragma once
// Incremental decoders for the HTTP content codings: feed encoded bytes, take decoded bytes.
// Every call produces at most a caller-chosen number of bytes, so a body that expands
// enormously (a decompression bomb) costs no more memory than the caller allows.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::intercept {

enum class ContentCoding { gzip, deflate, br, zstd };

// "gzip", "x-gzip", "deflate", "br" or "zstd", ASCII case-insensitive, surrounding blanks and
// tabs ignored; anything else (also "identity" or a list) gives nothing.
std::optional<ContentCoding> parse_content_coding(std::string_view token);

// The canonical token: "gzip", "deflate", "br", "zstd".
std::string_view coding_name(ContentCoding coding);

struct DecodeStatus {
  std::size_t consumed = 0;  // input bytes taken; the caller passes the rest again later
  bool output_full = false;  // stopped at the output limit: call again for more output
  std::string error;         // set on corrupt or truncated input; the decoder is then dead

  bool ok() const { return error.empty(); }
};

class Decoder {
 public:
  virtual ~Decoder() = default;

  // Decodes from `in` and appends at most `max_out` (> 0) bytes to `out`. Takes all of `in`
  // unless it stops at the limit (`output_full`: call again with the unconsumed rest, possibly
  // none, before feeding anything new) or at corrupt input (`error`).
  virtual DecodeStatus feed(std::string_view in, std::string& out, std::size_t max_out) = 0;

  // The input is over: appends what is still pending (at most `max_out` bytes; call again
  // while `output_full`), then reports a stream that stopped before its end as an error.
  // An input that was empty from the start decodes to nothing without error.
  virtual DecodeStatus finish(std::string& out, std::size_t max_out) = 0;
};

// "deflate" accepts both the zlib-wrapped form that HTTP names and the raw form that some
// servers send; "gzip" accepts concatenated members and "zstd" concatenated frames.
std::unique_ptr<Decoder> make_decoder(ContentCoding coding);

}  // namespace kelvo::intercept
