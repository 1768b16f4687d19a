// What write_message puts on the stream, write by write, for each framing, and what it reports
// when the body or a write fails midway.
#include "intercept/http1/write.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intercept/testing/quiet_stream.h"

namespace kelvo::intercept {
namespace {
namespace asio = async::asio;
using K = WriteFraming::Kind;

// Keeps each write's bytes; the write numbered `fail_at` (from 0) and those after it fail.
class RecordingStream final : public testing::QuietStream {
 public:
  RecordingStream(asio::any_io_executor ex, std::size_t fail_at) : QuietStream(std::move(ex)), fail_at_(fail_at) {}
  std::vector<std::string> writes;

  awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer) override {
    co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
  }
  using Stream::write;
  awaitable<error_code> write(std::span<const asio::const_buffer> bufs) override {
    if (writes.size() >= fail_at_) co_return error_code(asio::error::broken_pipe);
    std::string bytes;
    for (const auto& b : bufs) bytes.append(static_cast<const char*>(b.data()), b.size());
    writes.push_back(std::move(bytes));
    co_return error_code{};
  }
  bool readable_now() override { return false; }
  bool peer_closed() override { return false; }

 private:
  std::size_t fail_at_;
};

// A source yielding the given frames, then the end; counts what was read of it.
class CountingSource final : public BodySource {
 public:
  CountingSource(std::vector<Frame> frames, std::size_t& read) : frames_(std::move(frames)), read_(read) {}
  awaitable<Frame> next() override {
    if (read_ == frames_.size()) co_return Frame::make_end();
    co_return frames_[read_++];
  }

 private:
  std::vector<Frame> frames_;
  std::size_t& read_;
};

struct Written {
  BodyWrite result;
  std::vector<std::string> writes;
  std::size_t frames_read = 0;
};

Written write_all(WriteFraming framing, std::vector<Frame> frames, std::size_t fail_at = SIZE_MAX) {
  asio::io_context io;
  RecordingStream out(io.get_executor(), fail_at);
  Written w;
  Body body = Body::from_source(std::make_unique<CountingSource>(std::move(frames), w.frames_read));
  asio::co_spawn(io, write_message(out, "H|", body, framing, HeaderCase{}), [&](std::exception_ptr e, BodyWrite r) {
    if (e) std::rethrow_exception(e);
    w.result = std::move(r);
  });
  io.run();
  w.writes = out.writes;
  return w;
}

Headers write_trailers() {
  Headers t;
  t.append("x-t", "1");
  t.append("content-length", "9");  // framing: never sent in a trailer
  t.append("x-bad", "a\r\nb");      // would break the message apart
  return t;
}

Frame data_frame(const char* s) { return Frame::make_data(s); }

TEST(Http1Write, EachFramingPutsTheHeadAndBodyOnTheStreamAsPlanned) {
  using O = BodyWrite::Outcome;
  struct Case {
    const char* name;
    WriteFraming framing;
    std::vector<Frame> frames;
    std::vector<std::string> writes;
    O outcome;
  } cases[] = {
      {"a short body of its length goes out with the head", {K::length, 5}, {data_frame("hel"), data_frame("lo")},
       {"H|hel", "lo"}, O::done},
      {"a body longer than its length is cut there", {K::length, 3}, {data_frame("hello")}, {"H|hel"},
       O::length_mismatch},
      {"a body shorter than its length", {K::length, 10}, {data_frame("hello")}, {"H|hello"}, O::length_mismatch},
      {"an empty body of a length held back is the head alone", {K::length, 4}, {}, {"H|"}, O::length_mismatch},
      {"a body error after data", {K::length, 5}, {data_frame("ab"), Frame::make_error(Error("boom"))}, {"H|ab"},
       O::body_error},
      {"a body error before data still sends the head", {K::length, 5}, {Frame::make_error(Error("boom"))}, {"H|"},
       O::body_error},
      {"chunks, then the last chunk with the trailers that may go", {K::chunked, 0},
       {data_frame("ab"), data_frame("c"), Frame::make_trailers(write_trailers())},
       {"H|", "2\r\nab\r\n", "1\r\nc\r\n", "0\r\nX-T: 1\r\n\r\n"}, O::done},
      {"a chunked body without trailers", {K::chunked, 0}, {data_frame("abc")},
       {"H|", "3\r\nabc\r\n", "0\r\n\r\n"}, O::done},
      {"until the close", {K::until_close, 0}, {data_frame("ab"), data_frame("c")}, {"H|", "ab", "c"}, O::done},
      {"no body: the head alone, the body unread", {K::none, 0}, {data_frame("ab")}, {"H|"}, O::done},
  };
  for (auto& c : cases) {
    const Written w = write_all(c.framing, c.frames);
    EXPECT_EQ(w.writes, c.writes) << c.name;
    EXPECT_EQ(w.result.outcome, c.outcome) << c.name;
  }
}

TEST(Http1Write, AFailedWriteSaysWhetherAnyOfTheBodyHadGoneOut) {
  // Whether the body had started going out decides whether a request may be sent again.
  struct Case {
    WriteFraming framing;
    std::size_t fail_at;
    bool wrote_any;
  } cases[] = {
      {{K::chunked, 0}, 0, false},      // the head
      {{K::chunked, 0}, 1, false},      // the first chunk
      {{K::chunked, 0}, 2, true},       // the second chunk
      {{K::chunked, 0}, 3, true},       // the last chunk
      {{K::length, 3}, 0, false},       // the head with the first data
      {{K::length, 3}, 1, true},        // the second data
      {{K::until_close, 0}, 2, true},
  };
  for (const auto& c : cases) {
    const Written w = write_all(c.framing, {data_frame("a"), data_frame("b"), data_frame("c")}, c.fail_at);
    EXPECT_EQ(w.result.outcome, BodyWrite::Outcome::write_error) << c.fail_at;
    EXPECT_EQ(w.result.wrote_any, c.wrote_any) << c.fail_at;
    EXPECT_TRUE(w.result.error.io_code().has_value()) << c.fail_at;
  }
}

TEST(Http1Write, TrailersAreReadOnToTheEndOfTheBody) {
  // A wire body read to its end finishes cleanly, and its connection may be reused.
  const Written w =
      write_all({K::until_close, 0}, {data_frame("a"), Frame::make_trailers(write_trailers()), data_frame("late")});
  EXPECT_EQ(w.writes, (std::vector<std::string>{"H|", "a"}));
  EXPECT_EQ(w.frames_read, 3u);
}

}  // namespace
}  // namespace kelvo::intercept
