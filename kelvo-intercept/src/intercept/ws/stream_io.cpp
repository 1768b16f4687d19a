#include "intercept/ws/stream_io.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "intercept/headers.h"

namespace kelvo::intercept {

void FrameWatch::feed(const unsigned char* p, std::size_t n) {
  while (n > 0 && !tripped_) {
    if (skip_ > 0) {
      auto k = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n));
      skip_ -= k;
      p += k;
      n -= k;
      continue;
    }
    head_[have_++] = *p++;
    --n;
    if (have_ < 2) continue;
    const unsigned len7 = head_[1] & 0x7f;
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t need = 2 + ext + ((head_[1] & 0x80) ? 4 : 0);
    if (have_ < need) continue;
    std::uint64_t len = len7;
    if (ext > 0) {
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | head_[2 + i];
    }
    have_ = 0;
    skip_ = len;
    const bool control = (head_[0] & 0x08) != 0;
    if (!control && len > max_) {
      tripped_ = true;
      if (trip_) trip_();
    }
  }
}

std::string websocket_accept_for(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string in(key);
  in += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

namespace {
// The value of `name` in an HTTP head (names without case), or empty.
std::string field_of(std::string_view head, std::string_view name) {
  std::size_t pos = 0;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    auto line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
      auto v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return std::string(v);
    }
    pos = end + 2;
  }
  return {};
}
}  // namespace

awaitable<std::pair<error_code, std::size_t>> StreamIo::read_op(asio::mutable_buffer buf) {
  if (standing_in_) {
    standing_in_ = false;
    answer_ = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    answer_ += "Sec-WebSocket-Accept: " + websocket_accept_for(field_of(swallowed_, "sec-websocket-key")) + "\r\n\r\n";
    swallowed_ = {};
    pending_.insert(0, after_);
    after_ = {};
  }
  if (buf.size() == 0) co_return std::pair{error_code{}, std::size_t{0}};
  if (!answer_.empty()) {
    // The stand-in 101 alone, so that Beast's head parser stops right after it.
    const std::size_t n = std::min(buf.size(), answer_.size());
    std::memcpy(buf.data(), answer_.data(), n);
    answer_.erase(0, n);
    if (answer_.empty()) answer_ = {};
    co_return std::pair{error_code{}, n};
  }
  if (!pending_.empty()) {
    const std::size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_.erase(0, n);
    if (pending_.empty()) pending_ = {};
    if (watch_) watch_->feed(static_cast<const unsigned char*>(buf.data()), n);
    co_return std::pair{error_code{}, n};
  }
  auto [ec, n] = co_await s_->read_some(buf);
  if (watch_ && n > 0) watch_->feed(static_cast<const unsigned char*>(buf.data()), n);
  co_return std::pair{ec, n};
}

awaitable<std::pair<error_code, std::size_t>> StreamIo::write_op(std::vector<asio::const_buffer> bufs) {
  std::size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  if (standing_in_) {
    for (const auto& b : bufs) swallowed_.append(static_cast<const char*>(b.data()), b.size());
    co_return std::pair{error_code{}, total};
  }
  auto ec = co_await s_->write(std::span<const asio::const_buffer>(bufs));
  co_return std::pair{ec, ec ? std::size_t{0} : total};
}

void teardown(boost::beast::role_type, StreamIo& io, error_code& ec) {
  ec = {};
  io.stream().close();
}

awaitable<void> teardown_stream(StreamIo& io) {
  co_await io.stream().shutdown_send();
  io.stream().close();
}

void beast_close_socket(StreamIo& io) { io.stream().close(); }

}  // namespace kelvo::intercept
