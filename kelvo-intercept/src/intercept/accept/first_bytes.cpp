#include "intercept/accept/first_bytes.h"

#include "intercept/http1/conn.h"
#include "intercept/limits.h"

namespace kelvo::intercept {

namespace {
constexpr unsigned char kTlsHandshakeRecord = 0x16;
constexpr std::size_t kPrefaceDecides = 4;  // "PRI "
// Enough for the first bytes of any protocol (a TLS handshake reads the rest itself).
constexpr std::size_t kFirstRead = 4096;

awaitable<void> never() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(async::use_awaitable);
}
}  // namespace

FirstBytes classify_first_bytes(std::string_view bytes) {
  if (bytes.empty()) return FirstBytes::need_more;
  const std::size_t n = bytes.size() < kPrefaceDecides ? bytes.size() : kPrefaceDecides;
  if (bytes.substr(0, n) == kHttp2Preface.substr(0, n))
    return n == kPrefaceDecides ? FirstBytes::http2 : FirstBytes::need_more;
  const auto first = static_cast<unsigned char>(bytes[0]);
  if (first == kTlsHandshakeRecord) return FirstBytes::tls;
  if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) return FirstBytes::http1;
  return FirstBytes::other;
}

awaitable<std::optional<FirstBytes>> read_first_bytes(Conn& conn, std::chrono::milliseconds timeout,
                                                      const async::ShutdownToken* shutdown) {
  using namespace async::asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeout);
  for (;;) {
    if (conn.buffer.size() > 0) {
      auto d = conn.buffer.data();
      auto kind = classify_first_bytes({static_cast<const char*>(d.data()), d.size()});
      if (kind != FirstBytes::need_more) co_return kind;
    }
    auto buf = conn.buffer.prepare(kFirstRead);
    auto read = conn.stream->read_some(buf) || timer.async_wait(async::as_result) ||
                (shutdown ? shutdown->cancelled() : never());
    auto r = co_await std::move(read);
    if (r.index() != 0) co_return std::nullopt;
    auto [ec, n] = std::get<0>(r);
    conn.buffer.commit(n);
    if (n == 0) {
      if (conn.buffer.size() > 0) co_return FirstBytes::http1;
      co_return std::nullopt;
    }
  }
}

}  // namespace kelvo::intercept
