// The configuration server: a handler of the framework's server, which accepts, keeps
// connections alive, reads and refuses heads, speaks HTTP/2 to prior-knowledge clients and
// writes the answers. Every request is answered here; nothing is forwarded.
#include <ctime>

#include "config_http/config_http.h"
#include "intercept/proxy.h"

namespace kelvo::config_http {
namespace {

namespace asio = async::asio;
using asio::ip::tcp;
using async::awaitable;

// An idle or slow client is let go after this long without progress.
constexpr auto kIdleTimeout = std::chrono::seconds(30);

std::string http_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The whole body of an in-memory response.
awaitable<std::string> body_bytes(intercept::Body body) {
  std::string out;
  for (;;) {
    intercept::Frame f = co_await body.next();
    if (f.is_data()) out += f.data;
    if (f.is_last()) co_return out;
  }
}

// The route's answer with its length and the date, over either protocol; the answer to a HEAD
// keeps the length of the body it leaves out.
class ConfigHandler final : public intercept::Handler {
 public:
  explicit ConfigHandler(ConfigSources sources) : sources_(std::move(sources)) {}
  std::unique_ptr<Handler> clone() const override { return std::make_unique<ConfigHandler>(sources_); }

  awaitable<intercept::RequestOutcome> on_request(const intercept::RequestContext&, intercept::Request req) override {
    intercept::Response answer;
    // An HTTP/1.1 request must name its host; one that does not is malformed and gets nothing.
    if (req.version == intercept::Version::http_1_1 && !req.headers.contains("host"))
      answer.status = 400;
    else
      answer = route(*sources_.profiles, *sources_.traffic, req);
    std::string body = co_await body_bytes(std::move(answer.body));
    answer.headers.set("content-length", std::to_string(body.size()));
    answer.headers.set("date", http_date());
    answer.body = intercept::Body::full(std::move(body));
    co_return answer;
  }

 private:
  ConfigSources sources_;
};

intercept::ProxyConfig server_config() {
  intercept::ProxyConfig cfg;
  cfg.name = "config";
  cfg.limits.head_timeout = kIdleTimeout;
  cfg.limits.idle_timeout = kIdleTimeout;
  cfg.limits.stall_timeout = kIdleTimeout;
  return cfg;
}

awaitable<void> serve(std::shared_ptr<intercept::Proxy> server, async::ShutdownToken token) {
  co_await server->serve(std::move(token));
}

}  // namespace

void spawn_config_server(tcp::acceptor listener, ConfigSources sources, async::ShutdownToken stop) {
  auto ex = listener.get_executor();
  auto server = std::make_shared<intercept::Proxy>(
      std::move(listener), std::make_unique<ConfigHandler>(std::move(sources)), server_config());
  asio::co_spawn(ex, serve(std::move(server), std::move(stop)), asio::detached);
}

}  // namespace kelvo::config_http
