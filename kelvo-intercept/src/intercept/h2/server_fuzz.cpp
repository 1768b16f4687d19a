// Feeds arbitrary bytes, in pieces, to an HTTP/2 server session through the driver, after the
// client preface; the responder reads each request body and answers with data and trailers.
// Nothing may crash, hang or leak on any input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "intercept/accept/first_bytes.h"
#include "intercept/h2/fuzz_stream.h"
#include "intercept/h2/server.h"

namespace {
using namespace kelvo::intercept;

awaitable<Exchanged> echo(Request req) {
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
  co_return Exchanged{.response = std::move(r)};
}

awaitable<void> answer(Request req, ClientSide& side) { co_await answer_request(side, echo(std::move(req))); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  std::string input(kHttp2Preface);
  input.append(reinterpret_cast<const char*>(data), size);
  auto stream = std::make_shared<FuzzInputStream>(io.get_executor(), std::move(input));
  H2ServerOptions opt;
  opt.idle_timeout = std::chrono::milliseconds(50);
  asio::co_spawn(io, serve_h2(stream, {}, opt, &answer), asio::detached);
  io.run();
  return 0;
}
