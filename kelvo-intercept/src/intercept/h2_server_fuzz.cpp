// Feeds arbitrary bytes, in pieces, to an HTTP/2 server session through the driver, after the
// client preface; the responder reads each request body and answers with data and trailers.
// Nothing may crash, hang or leak on any input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "intercept/first_bytes.h"
#include "intercept/h2_server.h"

namespace {
using namespace intercept;

// A stream that reads the fuzz input in pieces whose sizes the input itself chooses, swallows
// what is written, and ends after letting the server's tasks run a little.
class InputStream final : public Stream {
 public:
  InputStream(asio::any_io_executor ex, std::string input) : ex_(std::move(ex)), input_(std::move(input)) {}
  awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
    if (pos_ >= input_.size()) {
      for (int i = 0; i < 16; ++i) co_await asio::post(ex_, kasync::use_awaitable);
      co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
    }
    std::size_t want = 1 + static_cast<unsigned char>(input_[pos_]) % 64;
    std::size_t n = std::min({want, buf.size(), input_.size() - pos_});
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    co_await asio::post(ex_, kasync::use_awaitable);
    co_return std::pair{error_code(), n};
  }
  using Stream::write;
  awaitable<error_code> write(std::span<const asio::const_buffer>) override { co_return error_code(); }
  awaitable<error_code> wait_readable() override { co_return error_code(); }
  bool readable_now() override { return pos_ < input_.size(); }
  bool peer_closed() override { return pos_ >= input_.size(); }
  void cancel() override {}
  awaitable<void> shutdown_send() override { co_return; }
  void close() override {}
  bool is_tls() const override { return false; }
  asio::any_io_executor get_executor() override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::string input_;
  std::size_t pos_ = 0;
};

awaitable<Response> echo(Request req) {
  std::string data;
  for (int i = 0; i < 1000; ++i) {
    Frame f = co_await req.body.next();
    if (f.is_data()) data += f.data;
    if (f.is_last()) break;
  }
  Response r;
  r.headers.append("x-method", req.method);
  r.headers.append("x-path", req.uri.path_and_query);
  r.body = Body::full(std::move(data));
  co_return r;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  std::string input(kHttp2Preface);
  input.append(reinterpret_cast<const char*>(data), size);
  auto stream = std::make_shared<InputStream>(io.get_executor(), std::move(input));
  H2ServerOptions opt;
  opt.idle_timeout = std::chrono::milliseconds(50);
  asio::co_spawn(io, serve_h2(stream, {}, opt, &echo), asio::detached);
  io.run();
  return 0;
}
