// What an HTTP/2 client connection keeps of the application's handler once it is idle: the
// connection's one clone (each stream's exchange runs on a clone of its own, gone with it), on
// the proxy port with prior knowledge and inside an intercepted TLS tunnel.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "intercept/cert_authority.h"
#include "intercept/leaf_acceptor.h"
#include "intercept/accept/running_proxy.h"
#include "intercept/testing/test_certs.h"

namespace kelvo::intercept {
namespace {

// Counts its live copies; answers every request itself and intercepts every tunnel.
class CountingHandler final : public Handler {
 public:
  explicit CountingHandler(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) { ++*live_; }
  CountingHandler(const CountingHandler& other) : Handler(), live_(other.live_) { ++*live_; }
  ~CountingHandler() override { --*live_; }
  std::unique_ptr<Handler> clone() const override { return std::make_unique<CountingHandler>(*this); }
  awaitable<RequestOutcome> on_request(const RequestContext&, Request req) override {
    if (req.is_connect()) co_return std::move(req);
    co_return plain_response(200, "ok\n");
  }
  awaitable<bool> should_intercept(const RequestContext&, const Request&) override { co_return true; }

 private:
  std::shared_ptr<std::atomic<int>> live_;
};

constexpr std::uint8_t kSettings = 4, kHeaders = 1, kData = 0;
constexpr std::uint8_t kAck = 1, kEndStream = 1, kEndHeaders = 4;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload = {}) {
  std::string f;
  const auto n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  return f + payload;
}

struct FrameHead {
  std::uint8_t type, flags;
  std::uint32_t stream;
};

template <class S>
FrameHead read_frame(S& s) {
  unsigned char h[9];
  asio::read(s, asio::buffer(h));
  std::string payload((std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2], '\0');
  asio::read(s, asio::buffer(payload));
  const std::uint32_t stream = ((h[5] & 0x7fu) << 24) | (h[6] << 16) | (h[7] << 8) | h[8];
  return {h[3], h[4], stream};
}

// The preface and SETTINGS both ways, then one GET (HPACK: :method GET, :scheme http or https,
// :path /, :authority as a literal) read to the end of its answer.
template <class S>
void h2_settings_and_one_get(S& s, bool https) {
  asio::write(s, asio::buffer(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0)));
  bool settings = false, acked = false;
  while (!settings || !acked) {
    auto f = read_frame(s);
    if (f.type == kSettings) (f.flags & kAck ? acked : settings) = true;
  }
  const std::string authority = "example.test";
  const std::string get = std::string(https ? "\x82\x87\x84\x41" : "\x82\x86\x84\x41", 4) + static_cast<char>(authority.size()) + authority;
  asio::write(s, asio::buffer(frame(kSettings, kAck, 0) + frame(kHeaders, kEndStream | kEndHeaders, 1, get)));
  for (;;) {
    auto f = read_frame(s);
    if (f.stream == 1 && (f.type == kHeaders || f.type == kData) && (f.flags & kEndStream)) break;
  }
}

// Waits up to a few seconds for `live` to settle at `want`; the count it ended at.
int settles_at(const std::atomic<int>& live, int want) {
  for (int i = 0; i < 2000 && live.load() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return live.load();
}

TEST(ServeClient, AnIdleHttp2ConnectionKeepsOneHandlerClone) {
  auto root = testing::make_root();
  auto ca = CertAuthority::create(root.cert.get(), root.key.get());
  ASSERT_TRUE(ca.has_value());
  for (bool tunnel : {false, true}) {
    SCOPED_TRACE(tunnel ? "h2 in an intercepted TLS tunnel" : "h2c on the proxy port");
    auto live = std::make_shared<std::atomic<int>>(0);
    ProxyConfig cfg;
    cfg.tls_acceptor = std::make_shared<LeafTlsAcceptor>(ca.value());
    testing::RunningProxy running(std::make_unique<CountingHandler>(live), std::move(cfg));

    asio::io_context client_io;
    tcp::socket s(client_io);
    s.connect(running.proxy.local_endpoint());
    asio::ssl::context tls_ctx(asio::ssl::context::tls_client);
    asio::ssl::stream<tcp::socket&> tls(s, tls_ctx);
    if (tunnel) {
      asio::write(s, asio::buffer(std::string("CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n")));
      asio::streambuf head;
      asio::read_until(s, head, "\r\n\r\n");
      ASSERT_EQ(std::string(static_cast<const char*>(head.data().data()), 12), "HTTP/1.1 200");
      static const unsigned char kH2[] = {2, 'h', '2'};
      SSL_set_alpn_protos(tls.native_handle(), kH2, sizeof kH2);
      SSL_set_tlsext_host_name(tls.native_handle(), "example.test");
      tls.handshake(asio::ssl::stream_base::client);
      h2_settings_and_one_get(tls, true);
    } else {
      h2_settings_and_one_get(s, false);
    }
    // The original and the connection's clone; the stream's clone went with its exchange.
    EXPECT_EQ(settles_at(*live, 2), 2);

    s.close();
  }
}

}  // namespace
}  // namespace kelvo::intercept
