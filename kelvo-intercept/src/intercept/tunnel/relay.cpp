#include "intercept/tunnel/relay.h"

#include <vector>

#include "intercept/limits.h"

namespace kelvo::intercept {
using namespace async::asio::experimental::awaitable_operators;

namespace {
// One TLS record's worth: large enough for full speed, small enough for many open tunnels.
constexpr std::size_t kRelayChunk = 16 * 1024;

awaitable<void> pump(Stream& from, Stream& to) {
  std::vector<char> buf(kRelayChunk);
  for (;;) {
    auto [ec, n] = co_await from.read_some(asio::buffer(buf));
    if (n > 0) {
      if (auto wec = co_await to.write(asio::buffer(buf.data(), n))) {
        from.close();
        to.close();
        co_return;
      }
    }
    if (ec == asio::error::eof) {
      co_await to.shutdown_send();
      co_return;
    }
    if (ec) {
      from.close();
      to.close();
      co_return;
    }
  }
}
}  // namespace

awaitable<void> relay(Stream& client, ReadBuffer& pending, Stream& upstream,
                      const async::ShutdownToken& shutdown) {
  if (pending.size() > 0) {
    auto ec = co_await upstream.write(pending.data());
    pending.consume(pending.size());
    if (ec) {
      client.close();
      upstream.close();
      co_return;
    }
  }
  co_await ((pump(client, upstream) && pump(upstream, client)) || shutdown.cancelled());
  client.close();
  upstream.close();
}

}  // namespace kelvo::intercept
