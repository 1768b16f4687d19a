// A pass-through proxy over the framework: every request is forwarded unchanged. Used by the
// integration tests and the benchmark.
//   intercept_passthrough [--port N] [--intercept] [--tls-cert F --tls-key F] [--insecure-upstream]
// Prints "listening on <port>" once it accepts; stops on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include "intercept/proxy.h"
#include "async/runtime.h"

namespace {
using namespace kelvo::intercept;

class PassThrough final : public Handler {
 public:
  explicit PassThrough(bool intercept) : intercept_(intercept) {}
  std::unique_ptr<Handler> clone() const override { return std::make_unique<PassThrough>(*this); }
  awaitable<RequestOutcome> on_request(const RequestContext&, Request req) override { co_return std::move(req); }
  awaitable<bool> should_intercept(const RequestContext&, const Request&) override { co_return intercept_; }

 private:
  bool intercept_;
};

// One certificate for every host: enough to exercise the TLS seam.
class FixedCert final : public TlsAcceptor {
 public:
  FixedCert(const std::string& cert, const std::string& key)
      : ctx_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server)) {
    ctx_->use_certificate_chain_file(cert);
    ctx_->use_private_key_file(key, asio::ssl::context::pem);
  }
  awaitable<Result<std::shared_ptr<asio::ssl::context>>> server_context(std::string_view) override { co_return ctx_; }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
};

class AcceptAny final : public CertVerifier {
 public:
  std::optional<std::string> verify(std::string_view, const std::vector<std::string>&,
                                    const std::function<std::optional<std::string>()>&) override {
    return std::nullopt;
  }
};
}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  bool intercept = false, insecure = false;
  std::string cert, key;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) port = static_cast<unsigned short>(std::stoi(argv[++i]));
    else if (a == "--intercept") intercept = true;
    else if (a == "--insecure-upstream") insecure = true;
    else if (a == "--tls-cert" && i + 1 < argc) cert = argv[++i];
    else if (a == "--tls-key" && i + 1 < argc) key = argv[++i];
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  unsigned threads = 0;
  if (const char* t = std::getenv("INTERCEPT_THREADS")) threads = static_cast<unsigned>(std::atoi(t));
  kelvo::async::Runtime rt(threads);
  tcp::acceptor listener(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ProxyConfig cfg;
  if (insecure) cfg.client.verifier = std::make_shared<AcceptAny>();
  if (!cert.empty()) cfg.tls_acceptor = std::make_shared<FixedCert>(cert, key);
  if (const char* t = std::getenv("INTERCEPT_IDLE_MS")) cfg.limits.idle_timeout = std::chrono::milliseconds(std::atoi(t));
  if (const char* t = std::getenv("INTERCEPT_HEAD_MS")) cfg.limits.head_timeout = std::chrono::milliseconds(std::atoi(t));
  if (const char* t = std::getenv("INTERCEPT_STALL_MS")) {
    cfg.limits.stall_timeout = std::chrono::milliseconds(std::atoi(t));
    cfg.client.limits.stall_timeout = cfg.limits.stall_timeout;
  }
  Proxy proxy(std::move(listener), std::make_unique<PassThrough>(intercept), cfg);
  std::printf("listening on %u\n", proxy.local_endpoint().port());
  std::fflush(stdout);

  kelvo::async::ShutdownToken token;
  asio::signal_set signals(rt.io(), SIGINT, SIGTERM);
  signals.async_wait([token](const error_code&, int) { token.cancel(); });
  std::atomic<bool> done{false};
  asio::co_spawn(rt.executor(), proxy.serve(token), [&](std::exception_ptr, Result<std::monostate>) {
    done = true;
    rt.io().stop();
  });
  rt.start();
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rt.stop();
  std::printf("stopped\n");
  return 0;
}
