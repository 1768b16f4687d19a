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
  using K = WriteFraming::Kind;
  BodyWrite result;
  auto fail_write = [&](error_code ec) {
    result.outcome = BodyWrite::Outcome::write_error;
    result.error = Error(std::error_code(ec));
  };
  const bool coalesce = framing.kind == K::length && framing.length > 0 && framing.length <= kCoalesceLimit;
  if (!coalesce && !head.empty()) {
    if (auto ec = co_await write_within(out, asio::buffer(head), write_stall)) {
      fail_write(ec);
      co_return result;
    }
    head = {};
  }
  if (framing.kind == K::none) co_return result;
  std::uint64_t written = 0;
  for (;;) {
    Frame f = co_await body.next();
    if (!head.empty() && !f.is_data()) {
      if (auto ec = co_await write_within(out, asio::buffer(head), write_stall)) {
        fail_write(ec);
        co_return result;
      }
      head = {};
    }
    if (f.is_error()) {
      result.outcome = BodyWrite::Outcome::body_error;
      result.error = std::move(f.error);
      co_return result;
    }
    if (f.is_data()) {
      std::string_view data = f.data;
      if (framing.kind == K::length && written + data.size() > framing.length) {
        data = data.substr(0, framing.length - written);
        result.outcome = BodyWrite::Outcome::length_mismatch;
      }
      error_code ec;
      if (framing.kind == K::chunked) {
        char size_line[24];
        int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
        std::array<asio::const_buffer, 3> bufs{asio::buffer(size_line, n), asio::buffer(data), asio::buffer("\r\n", 2)};
        ec = co_await write_within(out, bufs, write_stall);
      } else if (!head.empty()) {
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(data)};
        ec = co_await write_within(out, bufs, write_stall);
        head = {};
      } else if (!data.empty()) {
        ec = co_await write_within(out, asio::buffer(data), write_stall);
      }
      if (ec) {
        fail_write(ec);
        co_return result;
      }
      written += data.size();
      result.wrote_any = true;
      if (result.outcome == BodyWrite::Outcome::length_mismatch) co_return result;
      continue;
    }
    // Trailers or the end: the body is over (trailers are the last thing a body carries).
    if (framing.kind == K::chunked) {
      std::string last = "0\r\n";
      if (f.is_trailers()) {
        for (const auto& t : f.trailers) {
          if (t.name == "content-length" || t.name == "transfer-encoding") continue;
          if (t.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
          last += wire_name(t, hc) + ": " + t.value + "\r\n";
        }
      }
      last += "\r\n";
      if (auto ec = co_await write_within(out, asio::buffer(last), write_stall)) {
        fail_write(ec);
        co_return result;
      }
    }
    if (framing.kind == K::length && written != framing.length) result.outcome = BodyWrite::Outcome::length_mismatch;
    if (f.is_trailers()) {
      // Drain to the end so that a wire body finishes cleanly (and may be reused).
      for (;;) {
        Frame rest = co_await body.next();
        if (rest.is_last()) break;
      }
    }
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
