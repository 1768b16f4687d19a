#pragma once
// For the HTTP/2 fuzz targets: a stream that reads the fuzz input in pieces whose sizes the
// input itself chooses, swallows what is written, and ends after letting the session's tasks
// run a little.
#include <cstring>
#include <string>

#include "intercept/testing/quiet_stream.h"

namespace kelvo::intercept {

class FuzzInputStream final : public testing::QuietStream {
 public:
  FuzzInputStream(asio::any_io_executor ex, std::string input) : QuietStream(std::move(ex)), input_(std::move(input)) {}
  awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
    if (pos_ >= input_.size()) {
      for (int i = 0; i < 16; ++i) co_await asio::post(ex_, async::use_awaitable);
      co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
    }
    std::size_t want = 1 + static_cast<unsigned char>(input_[pos_]) % 64;
    std::size_t n = std::min({want, buf.size(), input_.size() - pos_});
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    co_await asio::post(ex_, async::use_awaitable);
    co_return std::pair{error_code(), n};
  }
  using Stream::write;
  awaitable<error_code> write(std::span<const asio::const_buffer>) override { co_return error_code(); }
  bool readable_now() override { return pos_ < input_.size(); }
  bool peer_closed() override { return pos_ >= input_.size(); }

 private:
  std::string input_;
  std::size_t pos_ = 0;
};

}  // namespace kelvo::intercept
