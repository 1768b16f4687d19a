#pragma once
// A TLS server on 127.0.0.1 for tests, on its own thread: it presents the given certificate,
// remembers the SNI each client sent, and closes each connection after the handshake.
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "intercept/testing/test_certs.h"
#include "async/asio.h"

namespace kelvo::tls::testing {

namespace asio = async::asio;
using tcp = asio::ip::tcp;

class TlsTestServer {
 public:
  explicit TlsTestServer(const intercept::testing::KeyedCert& cert) {
    SSL_CTX* ctx = tls_.native_handle();
    SSL_CTX_use_certificate(ctx, cert.cert.get());
    SSL_CTX_use_PrivateKey(ctx, cert.key.get());
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsTestServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The SNI of each finished handshake, "" when none was sent. Waits up to 2 s for `count`
  // of them: under TLS 1.3 the client is done before the server has read its Finished.
  std::vector<std::string> server_names(std::size_t count = 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return names_.size() >= count; });
    return names_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](async::error_code ec, tcp::socket s) {
      if (ec) return;
      auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(s), tls_);
      stream->async_handshake(asio::ssl::stream_base::server, [this, stream](async::error_code hec) {
        if (!hec) {
          const char* sni = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name);
          std::lock_guard lock(mutex_);
          names_.push_back(sni ? sni : "");
          changed_.notify_all();
        }
        async::error_code ignored;
        stream->next_layer().close(ignored);
      });
      accept();
    });
  }

  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
};

}  // namespace kelvo::tls::testing
