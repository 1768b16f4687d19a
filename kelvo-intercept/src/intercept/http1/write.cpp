#include "intercept/http1/write.h"

#include <boost/beast/http/status.hpp>

#include <array>
#include <cstdio>
#include <map>
#include <span>

namespace kelvo::intercept {
namespace http = boost::beast::http;
using transport::write_within;

namespace {
constexpr std::uint64_t kCoalesceLimit = 64 * 1024;

bool safe_field(const HeaderField& f) {
  if (f.name.empty()) return false;
  for (char c : f.name)
    if (!is_tchar(c)) return false;
  for (char c : f.value)
    if (static_cast<unsigned char>(c) <= '\r' && (c == '\r' || c == '\n' || c == '\0')) return false;  // one test for most bytes
  return true;
}

void append_fields(std::string& out, const Headers& h, HeaderCase hc) {
  for (const auto& f : h) {
    if (!safe_field(f)) continue;
    append_wire_name(out, f, hc);
    out.append(": ", 2);
    out += f.value;
    out.append("\r\n", 2);
  }
}

std::string_view standard_reason(unsigned status) {
  auto s = http::int_to_status(status);
  if (s == http::status::unknown) return {};
  return http::obsolete_reason(s);
}

bool safe_text(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// `result` (what was written so far) ended by a failed write.
BodyWrite write_failed(BodyWrite& result, error_code ec) {
  result.outcome = BodyWrite::Outcome::write_error;
  result.error = Error(std::error_code(ec));
  return std::move(result);
}

// The buffers one data frame goes out in: inside its chunk's size line (written to `size_line`)
// and CRLF, or after the head still held back. Returns how many of `bufs` it filled.
std::size_t data_buffers(std::array<asio::const_buffer, 3>& bufs, char (&size_line)[24], std::string_view head,
                         std::string_view data, bool chunked) {
  if (chunked) {
    const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
    bufs = {asio::buffer(size_line, n), asio::buffer(data), asio::buffer("\r\n", 2)};
    return 3;
  }
  std::size_t count = 0;
  if (!head.empty()) bufs[count++] = asio::buffer(head);
  if (!data.empty()) bufs[count++] = asio::buffer(data);
  return count;
}

// A chunked body's last chunk, with the trailers of `f` that may go in one.
std::string last_chunk(const Frame& f, HeaderCase hc) {
  std::string last = "0\r\n";
  if (f.is_trailers()) {
    for (const auto& t : f.trailers) {
      if (t.name == "content-length" || t.name == "transfer-encoding") continue;
      if (!safe_text(t.value)) continue;
      last += wire_name(t, hc) + ": " + t.value + "\r\n";
    }
  }
  last += "\r\n";
  return last;
}

// The end of a body whose last frame `f` (trailers or the end) was read: a chunked body's last
// chunk goes out, and after trailers the body is drained to its end so that a wire body
// finishes cleanly (and may be reused).
awaitable<error_code> end_body(Stream& out, Body& body, const Frame& f, bool chunked, HeaderCase hc,
                               std::chrono::milliseconds write_stall) {
  if (chunked) {
    const std::string last = last_chunk(f, hc);
    if (auto ec = co_await write_within(out, asio::buffer(last), write_stall)) co_return ec;
  }
  if (f.is_trailers()) {
    for (;;) {
      Frame rest = co_await body.next();
      if (rest.is_last()) break;
    }
  }
  co_return error_code{};
}
}  // namespace

std::string request_head(const Request& r, std::string_view target, HeaderCase hc) {
  std::string out;
  out.reserve(256);
  out += r.method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\n";
  append_fields(out, r.headers, hc);
  out += "\r\n";
  return out;
}

std::string response_head(const Response& r, HeaderCase hc) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += (!r.reason.empty() && safe_text(r.reason)) ? std::string_view(r.reason) : standard_reason(r.status);
  out += "\r\n";
  append_fields(out, r.headers, hc);
  out += "\r\n";
  return out;
}


awaitable<BodyWrite> write_message(Stream& out, std::string_view head, Body& body, WriteFraming framing, HeaderCase hc,
                                   std::chrono::milliseconds write_stall) {
  // Each write and read below is called in a statement of its own and awaited in the next, and
  // the rare end of a chunked body is a coroutine of its own: that keeps this frame under the
  // 1 KiB the per-thread frame cache takes (a larger one is a trip through the heap, twice per
  // exchange).
  using K = WriteFraming::Kind;
  const bool coalesce = framing.kind == K::length && framing.length > 0 && framing.length <= kCoalesceLimit;
  const bool chunked = framing.kind == K::chunked;
  std::array<asio::const_buffer, 3> bufs;
  char size_line[24];
  BodyWrite result;
  if (!coalesce && !head.empty()) {
    bufs[0] = asio::buffer(head);
    auto writing = write_within(out, std::span(bufs.data(), 1), write_stall);
    if (auto ec = co_await std::move(writing)) co_return write_failed(result, ec);
    head = {};
  }
  if (framing.kind == K::none) co_return result;
  std::uint64_t written = 0;
  for (;;) {
    auto reading = body.next();
    Frame f = co_await std::move(reading);
    if (f.is_data()) {
      std::string_view data = f.data;
      if (framing.kind == K::length && written + data.size() > framing.length) {
        data = data.substr(0, framing.length - written);
        result.outcome = BodyWrite::Outcome::length_mismatch;
      }
      const std::size_t count = data_buffers(bufs, size_line, head, data, chunked);
      head = {};
      if (count > 0) {
        auto writing = write_within(out, std::span(bufs.data(), count), write_stall);
        if (auto ec = co_await std::move(writing)) co_return write_failed(result, ec);
      }
      written += data.size();
      result.wrote_any = true;
      if (result.outcome == BodyWrite::Outcome::length_mismatch) co_return result;
      continue;
    }
    if (!head.empty()) {
      bufs[0] = asio::buffer(head);
      auto writing = write_within(out, std::span(bufs.data(), 1), write_stall);
      if (auto ec = co_await std::move(writing)) co_return write_failed(result, ec);
      head = {};
    }
    if (f.is_error()) {
      result.outcome = BodyWrite::Outcome::body_error;
      result.error = std::move(f.error);
      co_return result;
    }
    // Trailers or the end: the body is over (trailers are the last thing a body carries).
    if (chunked || f.is_trailers()) {
      auto ending = end_body(out, body, f, chunked, hc, write_stall);
      if (auto ec = co_await std::move(ending)) co_return write_failed(result, ec);
    }
    if (framing.kind == K::length && written != framing.length) result.outcome = BodyWrite::Outcome::length_mismatch;
    co_return result;
  }
}

awaitable<void> write_head_error(Stream& out, const HeadError& err) {
  static const std::map<unsigned, std::string_view> kReasons = {{400, "Bad Request"},
                                                               {408, "Request Timeout"},
                                                               {414, "URI Too Long"},
                                                               {431, "Request Header Fields Too Large"},
                                                               {505, "HTTP Version Not Supported"}};
  auto it = kReasons.find(err.status);
  std::string body = err.message + "\n";
  std::string text = "HTTP/1.1 " + std::to_string(err.status) + " " +
                     std::string(it != kReasons.end() ? it->second : "Bad Request") +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body;
  co_await out.write(asio::buffer(text));
  co_await out.shutdown_send();
}

}  // namespace kelvo::intercept
