// Feeds arbitrary bytes, in pieces, to an HTTP/2 origin session through the driver, as if an
// origin sent them: a GET and a POST with a body go out first, and their responses are read
// to the end. Nothing may crash, hang or leak on any input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "intercept/h2/fuzz_stream.h"
#include "intercept/h2/origin.h"

namespace {
using namespace kelvo::intercept;

awaitable<void> one_request(std::shared_ptr<H2OriginSession> s, std::string method) {
  Request req;
  req.method = method;
  req.uri.path_and_query = "/fuzz";
  req.headers.append("host", "origin.test");
  if (method == "POST") req.body = Body::full(std::string(70000, 'x'));
  s->reserve();
  auto sent = co_await s->send(req);
  if (!sent.response) co_return;
  for (int i = 0; i < 1000; ++i) {
    Frame f = co_await sent.response->body.next();
    if (f.is_last()) break;
  }
}

awaitable<void> run(std::shared_ptr<H2OriginSession> s) {
  using namespace kelvo::async::asio::experimental::awaitable_operators;
  co_await (one_request(s, "GET") && one_request(s, "POST"));
  s->close();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto stream = std::make_shared<FuzzInputStream>(io.get_executor(),
                                                  std::string(reinterpret_cast<const char*>(data), size));
  Limits limits;
  limits.stall_timeout = std::chrono::milliseconds(50);
  auto session = H2OriginSession::start(stream, limits);
  asio::co_spawn(io, run(session), asio::detached);
  io.run();
  return 0;
}
