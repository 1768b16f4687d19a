#include "intercept/h2_body.h"

#include <gtest/gtest.h>

namespace intercept {
namespace {
namespace asio = kasync::asio;

// What nghttp2 would take for DATA frames of at most `max` bytes, one read callback each.
std::vector<std::string> frames_taken(H2Outbound& out, std::size_t max, bool* ended) {
  auto provider = out.provider();
  std::vector<std::string> frames;
  for (;;) {
    std::string buf(max, '\0');
    std::uint32_t flags = 0;
    auto n = provider.read_callback(nullptr, 1, reinterpret_cast<std::uint8_t*>(buf.data()), max, &flags,
                                    &provider.source, nullptr);
    *ended = (flags & NGHTTP2_DATA_FLAG_EOF) != 0;
    if (n <= 0) return frames;
    frames.push_back(buf.substr(0, static_cast<std::size_t>(n)));
  }
}

TEST(H2Outbound, DataFramesTakeAcrossTheBodysChunks) {
  asio::io_context io;
  H2Outbound out({}, 1);
  Body body = Body::prefix_then("ab", Body::prefix_then("cdefg", Body::full("h")));
  asio::co_spawn(io, out.pump(std::move(body)), asio::detached);
  io.run();
  bool ended = false;
  EXPECT_EQ(frames_taken(out, 3, &ended), (std::vector<std::string>{"abc", "def", "gh"}));
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace intercept
