#include "intercept/origin/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

namespace kelvo::intercept {
namespace {
namespace asio = async::asio;
using namespace std::chrono_literals;

// Two contexts, each run by a thread of its own: the consumer's and the reader's.
struct TwoThreads : ::testing::Test {
  asio::io_context consumer_io{1}, reader_io{1};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread consumer_thread, reader_thread;

  TwoThreads() {
    work.emplace_back(consumer_io.get_executor());
    work.emplace_back(reader_io.get_executor());
    consumer_thread = std::thread([this] { consumer_io.run(); });
    reader_thread = std::thread([this] { reader_io.run(); });
  }
  ~TwoThreads() override {
    work.clear();
    consumer_io.stop();
    reader_io.stop();
    consumer_thread.join();
    reader_thread.join();
  }

  // Runs `f` on the consumer's context and waits for its result.
  template <class F>
  auto on_consumer(F f) {
    return asio::co_spawn(consumer_io, f(), asio::use_future).get();
  }
};

// What a source saw: the thread of each read, whether one was cancelled, where it was dropped.
struct Seen {
  std::mutex mu;
  std::vector<std::thread::id> reads;
  bool cancelled = false;
  std::promise<std::thread::id> dropped;
};

// `count` data frames of `size` bytes (byte i of the body is 'a' + i % 26), trailers, then the
// end; or, with `hang_after`, a read that waits until cancelled once that many frames came.
class Counted final : public BodySource {
 public:
  Counted(std::shared_ptr<Seen> seen, std::size_t count, std::size_t size, std::size_t hang_after = SIZE_MAX)
      : seen_(std::move(seen)), count_(count), size_(size), hang_after_(hang_after) {}
  ~Counted() override { seen_->dropped.set_value(std::this_thread::get_id()); }

  awaitable<Frame> next() override {
    {
      std::lock_guard lock(seen_->mu);
      seen_->reads.push_back(std::this_thread::get_id());
    }
    if (i_ == hang_after_) {
      asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      auto [ec] = co_await forever.async_wait(async::as_result);
      std::lock_guard lock(seen_->mu);
      seen_->cancelled = ec == asio::error::operation_aborted;
      co_return Frame::make_error(Error("cancelled"));
    }
    if (i_ == count_) {
      ++i_;
      Headers t;
      t.append("x-t", "1");
      co_return Frame::make_trailers(std::move(t));
    }
    if (i_ > count_) co_return Frame::make_end();
    std::string data(size_, '\0');
    for (std::size_t k = 0; k < size_; ++k) data[k] = static_cast<char>('a' + (i_ * size_ + k) % 26);
    ++i_;
    co_return Frame::make_data(std::move(data));
  }
  std::optional<std::uint64_t> exact_size() const override { return (count_ - std::min(i_, count_)) * size_; }

 private:
  std::shared_ptr<Seen> seen_;
  std::size_t count_, size_, hang_after_;
  std::size_t i_ = 0;
};

std::string expected(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

struct SizedDrain {
  std::string data, kinds;
  std::vector<std::optional<std::uint64_t>> sizes;  // exact_size before each read
};

awaitable<SizedDrain> drain_sized(Body b) {
  SizedDrain d;
  for (;;) {
    d.sizes.push_back(b.exact_size());
    Frame f = co_await b.next();
    d.kinds += f.is_data() ? 'd' : f.is_trailers() ? 't' : f.is_error() ? 'e' : '.';
    if (f.is_data()) d.data += f.data;
    if (f.is_last()) co_return d;
  }
}

TEST_F(TwoThreads, EveryFrameArrivesInOrderAndTheReadsMoveOnce) {
  struct Case {
    bool hand_over_agrees;
    std::size_t frames;  // of 64 KiB, against a switch after 256 KiB
    std::size_t handed_over, moved_reads;  // moved: 36 data frames, the trailers and the end
  };
  for (const Case c : {Case{true, 40, 1, 38}, Case{false, 40, 1, 0}, Case{true, 3, 0, 0}}) {
    SCOPED_TRACE(::testing::Message() << "agrees " << c.hand_over_agrees << ", frames " << c.frames);
    auto seen = std::make_shared<Seen>();
    std::atomic<int> handed{0};
    std::thread::id hand_over_thread;
    auto body = read_ahead(
        Body::from_source(std::make_unique<Counted>(seen, c.frames, 64 * 1024)), reader_io.get_executor(),
        [&] {
          ++handed;
          hand_over_thread = std::this_thread::get_id();
          return c.hand_over_agrees;
        },
        256 * 1024);
    auto d = on_consumer([&]() -> awaitable<SizedDrain> { co_return co_await drain_sized(std::move(body)); });
    EXPECT_EQ(d.data, expected(c.frames * 64 * 1024));
    EXPECT_EQ(d.kinds, std::string(c.frames, 'd') + "t.");
    // The size still to come is known before every read, moved or not.
    for (std::size_t i = 0; i <= c.frames; ++i) EXPECT_EQ(d.sizes[i], (c.frames - i) * 64 * 1024) << i;
    EXPECT_EQ(handed.load(), static_cast<int>(c.handed_over));
    if (c.handed_over) {
      EXPECT_EQ(hand_over_thread, consumer_thread.get_id());
    }
    std::size_t on_reader = 0;
    for (auto id : seen->reads) on_reader += id == reader_thread.get_id();
    EXPECT_EQ(on_reader, c.moved_reads);
    for (std::size_t i = 0; i < 4 && i < seen->reads.size(); ++i) EXPECT_EQ(seen->reads[i], consumer_thread.get_id());
  }
}

TEST_F(TwoThreads, DroppingTheBodyStopsTheReaderAndDropsTheSourceOnItsThread) {
  // The reader is either waiting on its source (which hangs) or waiting for room for the frames
  // nobody takes any more (the source never ends); either way the drop ends it at once.
  for (std::size_t hang_after : {std::size_t{6}, SIZE_MAX}) {
    SCOPED_TRACE(hang_after);
    auto seen = std::make_shared<Seen>();
    auto dropped = seen->dropped.get_future();
    auto body = read_ahead(Body::from_source(std::make_unique<Counted>(seen, SIZE_MAX / 2, 64 * 1024, hang_after)),
                           reader_io.get_executor(), [] { return true; }, 64 * 1024);
    auto got = on_consumer([&]() -> awaitable<std::string> {
      std::string s;
      for (int i = 0; i < 4; ++i) {
        Frame f = co_await body.next();
        s += f.data;
      }
      asio::steady_timer settle(co_await asio::this_coro::executor, 50ms);  // the reader runs ahead
      co_await settle.async_wait(async::as_result);
      body = Body();
      co_return s;
    });
    EXPECT_EQ(got, expected(4 * 64 * 1024));
    ASSERT_EQ(dropped.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(dropped.get(), reader_thread.get_id());
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->cancelled, hang_after != SIZE_MAX);
  }
}

// A consumer cancelled while it waits for the next frame read ahead (its client left) is told
// the read was cancelled, which is its own leaving, not a failure of the body.
TEST_F(TwoThreads, AConsumerCancelledWhileWaitingIsToldItWasCancelled) {
  auto seen = std::make_shared<Seen>();
  auto body = read_ahead(Body::from_source(std::make_unique<Counted>(seen, SIZE_MAX / 2, 64 * 1024, 2)),
                         reader_io.get_executor(), [] { return true; }, 64 * 1024);
  asio::cancellation_signal leave;  // emitted on the consumer's thread
  asio::steady_timer soon(consumer_io);
  std::promise<Frame> last;
  auto waiting = [&]() -> awaitable<void> {
    for (int i = 0; i < 2; ++i) co_await body.next();  // the source hangs after these
    soon.expires_after(20ms);
    soon.async_wait([&](async::error_code ec) {
      if (!ec) leave.emit(asio::cancellation_type::terminal);
    });
    Frame f = co_await body.next();
    last.set_value(std::move(f));
  };
  auto got = last.get_future();
  asio::post(consumer_io, [&] { asio::co_spawn(consumer_io, waiting(), asio::bind_cancellation_slot(leave.slot(), asio::detached)); });
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  Frame f = got.get();
  ASSERT_TRUE(f.is_error());
  ASSERT_TRUE(f.error.io_code());
  EXPECT_EQ(*f.error.io_code(), std::errc::operation_canceled) << f.error.to_string();
  // The body goes on the consumer's thread, as it is read there.
  asio::co_spawn(consumer_io, [&]() -> awaitable<void> {
    body = Body();
    co_return;
  }, asio::use_future).get();
}

}  // namespace
}  // namespace kelvo::intercept
