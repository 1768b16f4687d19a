#include "intercept/h2/body.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace kelvo::intercept {
namespace {
namespace asio = async::asio;

// What nghttp2 would send for DATA frames of at most `max` bytes: each frame sized by the read
// callback, then its payload taken as the send callback takes it.
std::vector<std::string> frames_taken(H2Outbound& out, std::size_t max, bool* ended) {
  auto provider = out.provider();
  std::vector<std::string> frames;
  for (;;) {
    std::uint32_t flags = 0;
    auto n = provider.read_callback(nullptr, 1, nullptr, max, &flags, &provider.source, nullptr);
    *ended = (flags & NGHTTP2_DATA_FLAG_EOF) != 0;
    if (n <= 0) return frames;
    EXPECT_TRUE(flags & NGHTTP2_DATA_FLAG_NO_COPY);
    std::string frame;
    out.take(frame, static_cast<std::size_t>(n));
    frames.push_back(frame);
  }
}

TEST(H2Outbound, DataFramesTakeAcrossTheBodysChunks) {
  asio::io_context io;
  H2Outbound out({}, 1);
  Body body = Body::prefix_then("ab", Body::prefix_then("cdefg", Body::full("h")));
  bool pumped = false;
  asio::co_spawn(io, out.pump(std::move(body)), [&](std::exception_ptr) { pumped = true; });
  io.poll();  // the body is queued; the pump waits for nghttp2 to take it
  bool ended = false;
  EXPECT_EQ(frames_taken(out, 3, &ended), (std::vector<std::string>{"abc", "def", "gh"}));
  EXPECT_TRUE(ended);
  io.poll();
  EXPECT_TRUE(pumped);
}

// What a reader gets after `frames` DATA frames of `size` bytes each arrived unread, and the
// most memory one chunk held.
std::vector<std::size_t> chunks_read(std::size_t frames, std::size_t size, std::size_t* most_held = nullptr) {
  asio::io_context io;
  auto in = std::make_shared<H2Inbound>(std::weak_ptr<H2Connection>(), 1, std::nullopt);
  const std::string data(size, 'x');
  for (std::size_t i = 0; i < frames; ++i) in->push_data(reinterpret_cast<const std::uint8_t*>(data.data()), size);
  in->finish();
  std::vector<std::size_t> sizes;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    Body body = in->body();
    for (Frame f = co_await body.next(); !f.is_last(); f = co_await body.next()) {
      sizes.push_back(f.data.size());
      if (most_held) *most_held = std::max(*most_held, f.data.capacity());
    }
  }, asio::detached);
  io.run();
  return sizes;
}

TEST(H2Inbound, BuffersBytesNotFrames) {
  // (frames, bytes each): what waits is held in chunks of up to 64 KiB, whatever the frames,
  // and no chunk holds more memory than that.
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {100000, 1}, {1000, 100}, {10, 16384}, {30, 10000}, {3, 70000}};
  for (auto [frames, size] : cases) {
    std::size_t most_held = 0;
    auto sizes = chunks_read(frames, size, &most_held);
    EXPECT_LE(most_held, 64u * 1024) << frames << " x " << size;
    std::size_t total = 0;
    for (auto n : sizes) total += n;
    EXPECT_EQ(total, frames * size) << frames << " x " << size;
    EXPECT_LE(sizes.size(), frames * size / (64 * 1024) + 1) << frames << " x " << size;
  }
}

}  // namespace
}  // namespace kelvo::intercept
