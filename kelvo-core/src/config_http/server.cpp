// The accept loop and the HTTP/1.1 connections of the configuration server.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <ctime>

#include "config_http/config_http.h"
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

intercept::Request to_request(const http::request<http::empty_body>& req) {
  intercept::Request r;
  r.method = std::string(req.method_string());
  r.version = req.version() == 10 ? intercept::Version::http_1_0 : intercept::Version::http_1_1;
  if (auto uri = intercept::Uri::parse(req.target())) r.uri = std::move(*uri);
  for (const auto& f : req) r.headers.append_received(f.name_string(), f.value());
  return r;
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

awaitable<void> serve_connection(beast::tcp_stream stream, std::shared_ptr<AppState> app) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    stream.expires_after(kIdleTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, as_result);
    if (ec) break;
    const auto& req = parser.get();
    intercept::Response answer = route(*app, to_request(req));
    std::string body = co_await body_bytes(std::move(answer.body));
    // A request body is never read, so the connection cannot go on after one.
    const bool keep_alive = req.keep_alive() && parser.is_done();
    stream.expires_after(kIdleTimeout);
    if (req.method() == http::verb::head) {
      http::response<http::empty_body> res;
      fill_head(res, answer, req.version(), keep_alive, body.size());
      auto [wec, wn] = co_await http::async_write(stream, res, as_result);
      if (wec) break;
    } else {
      http::response<http::string_body> res;
      fill_head(res, answer, req.version(), keep_alive, body.size());
      res.body() = std::move(body);
      auto [wec, wn] = co_await http::async_write(stream, res, as_result);
      if (wec) break;
    }
    if (!keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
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
