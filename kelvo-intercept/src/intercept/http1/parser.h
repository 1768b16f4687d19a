#pragma once
// The HTTP library's HTTP/1 parser, writing what it parses straight into this library's types:
// fields into Headers (rather than into the library's own field list, to be copied from there)
// and body bytes into a buffer the reader hands it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "intercept/headers.h"

namespace kelvo::intercept {

template <bool isRequest>
class MessageParser final : public boost::beast::http::basic_parser<isRequest> {
  using error_code = boost::beast::error_code;
  using string_view = boost::core::string_view;

 public:
  // The first line: a request's method and target, or a response's status and reason.
  std::string method;
  std::string target;
  unsigned status = 0;
  std::string reason;
  unsigned version = 11;  // 10 for HTTP/1.0
  Headers headers;        // the head's fields, in order
  Headers trailers;       // the fields after a chunked body

  // Where body bytes go: a put() copies at most `body_size` bytes to `body_data`, advancing
  // both, and stops with http::error::need_buffer once they run out.
  char* body_data = nullptr;
  std::size_t body_size = 0;

 private:
  // Room for the fields of a usual head, instead of growing the list field by field. Kept to
  // at most 1 KiB (10 x 96 bytes), the largest block the allocator's per-thread cache keeps: a
  // larger reserve took the heap's slow path, under its lock, twice per exchange. A longer head
  // grows the list as before.
  static constexpr std::size_t kUsualFields = 10;
  static_assert(kUsualFields * sizeof(HeaderField) <= 1024);

  void on_request_impl(boost::beast::http::verb, string_view method_str, string_view target_str, int v,
                       error_code&) override {
    headers.fields().reserve(kUsualFields);
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
    version = static_cast<unsigned>(v);
  }

  void on_response_impl(int code, string_view reason_str, int v, error_code&) override {
    headers.fields().reserve(kUsualFields);
    status = static_cast<unsigned>(code);
    reason.assign(reason_str.data(), reason_str.size());
    version = static_cast<unsigned>(v);
  }

  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override {
    (header_done_ ? trailers : headers).append_received({name.data(), name.size()}, {value.data(), value.size()});
  }

  void on_header_impl(error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view body, error_code& ec) {
    const std::size_t n = body.size() < body_size ? body.size() : body_size;
    if (n > 0) {
      std::memcpy(body_data, body.data(), n);
      body_data += n;
      body_size -= n;
    }
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  bool header_done_ = false;
};

}  // namespace kelvo::intercept
