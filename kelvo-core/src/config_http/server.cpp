// The accept loop and the HTTP/1.1 connections of the configuration server.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <ctime>
#include <sstream>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "config_http/config_http.h"
#include "intercept/first_bytes.h"
#include "intercept/h2_server.h"
#include "intercept/http1_read.h"
#include "intercept/http1_write.h"
#include "kasync/accept_backoff.h"
#include "logging/log.h"

namespace kelvo::config_http {
namespace {

namespace asio = kasync::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using kasync::as_result;
using kasync::awaitable;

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

template <class Body>
void fill_head(http::response<Body>& res, const intercept::Response& answer, unsigned version, bool keep_alive,
               std::size_t length) {
  res.version(version);
  res.result(answer.status);
  for (const auto& f : answer.headers) res.insert(intercept::wire_name(f, {}), f.value);
  res.set(http::field::date, http_date());
  res.content_length(length);
  res.keep_alive(keep_alive);
}

// The answer as it goes on the wire; the answer to a HEAD is its head alone.
std::string answer_bytes(const intercept::Request& req, const intercept::Response& answer, std::string body,
                         bool keep_alive) {
  const unsigned version = req.version == intercept::Version::http_1_0 ? 10 : 11;
  std::ostringstream out;
  if (req.method == "HEAD") {
    http::response<http::empty_body> res;
    fill_head(res, answer, version, keep_alive, body.size());
    out << res;
  } else {
    http::response<http::string_body> res;
    fill_head(res, answer, version, keep_alive, body.size());
    res.body() = std::move(body);
    out << res;
  }
  return std::move(out).str();
}

// A prior-knowledge HTTP/2 client gets the HTTP/1.1 answers: the route's fields, the length
// and the date.
awaitable<void> serve_http2(intercept::Conn& conn, std::shared_ptr<AppState> app) {
  intercept::H2ServerOptions opt;
  opt.idle_timeout = kIdleTimeout;
  auto respond = [app](intercept::Request req) -> awaitable<intercept::Response> {
    intercept::Response answer = route(*app, req);
    std::string body = co_await body_bytes(std::move(answer.body));
    answer.headers.set("content-length", std::to_string(body.size()));
    answer.headers.set("date", http_date());
    answer.body = intercept::Body::full(std::move(body));
    co_return answer;
  };
  auto d = conn.buffer.data();
  std::string already(static_cast<const char*>(d.data()), d.size());
  co_await intercept::serve_h2(conn.stream, std::move(already), std::move(opt), std::move(respond));
}

// Heads are read, and refused with their status, as the proxy does it.
awaitable<void> serve_connection(beast::tcp_stream stream, std::shared_ptr<AppState> app) {
  using namespace asio::experimental::awaitable_operators;
  auto conn = std::make_shared<intercept::Conn>(std::make_shared<intercept::TcpStream>(stream.release_socket()));
  auto first = co_await intercept::read_first_bytes(*conn, kIdleTimeout);
  if (!first) co_return;
  if (*first == intercept::FirstBytes::http2) {
    co_await serve_http2(*conn, app);
    co_return;
  }
  intercept::RequestHeadOptions opt;
  opt.idle_timeout = kIdleTimeout;
  opt.limits.head_timeout = kIdleTimeout;
  for (;;) {
    auto head = co_await intercept::read_request(conn, opt);
    if (auto* err = std::get_if<intercept::HeadError>(&head)) {
      if (err->status) co_await intercept::write_head_error(*conn->stream, *err);
      break;
    }
    intercept::Request req = std::get<intercept::Request>(std::move(head));
    intercept::Response answer = route(*app, req);
    std::string body = co_await body_bytes(std::move(answer.body));
    // A request body is never read, so the connection cannot go on after one.
    const bool keep_alive = !intercept::wants_close(req) && !conn->body_active;
    const std::string out = answer_bytes(req, answer, std::move(body), keep_alive);
    asio::steady_timer timer(co_await asio::this_coro::executor, kIdleTimeout);
    auto write = conn->stream->write(asio::buffer(out)) || timer.async_wait(as_result);
    auto written = co_await std::move(write);
    if (written.index() == 1 || std::get<0>(written)) break;
    if (!keep_alive) break;
  }
  co_await conn->stream->shutdown_send();
  conn->stream->close();
}

awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<AppState> app) {
  using namespace asio::experimental::awaitable_operators;
  const kasync::ShutdownToken token = app->shutdown_token;
  auto ex = listener.get_executor();
  kasync::AcceptBackoff backoff([](const std::string& why) { log::get("kelvo_core::config_http")->warn("config accept: {}", why); });
  for (;;) {
    auto got = co_await (listener.async_accept(asio::make_strand(ex), as_result) || token.cancelled());
    if (got.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(got));
    if (ec) {
      co_await backoff.failed(ec);
      continue;
    }
    auto conn_ex = socket.get_executor();
    asio::co_spawn(conn_ex, serve_connection(beast::tcp_stream(std::move(socket)), app), asio::detached);
  }
  beast::error_code ignored;
  listener.close(ignored);
}

}  // namespace

void spawn_config_server(tcp::acceptor listener, std::shared_ptr<AppState> app) {
  auto ex = listener.get_executor();
  asio::co_spawn(ex, accept_loop(std::move(listener), std::move(app)), asio::detached);
}

}  // namespace kelvo::config_http
