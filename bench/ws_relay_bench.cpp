// WebSocket relay load: an in-process echo server on 127.0.0.1 and Beast clients that reach it
// directly or through a proxy (a plain "GET http://..." upgrade to the proxy port).
//   ws_relay_bench --proxy PORT [--pid PROXY_PID] [--seconds N] [--silent-idle 1]
// Prints round trips of 1 KiB text messages (1 and 32 connections, one message in flight each),
// the rate of 100 MB sent as 1 MiB binary messages over one connection, and the proxy's memory
// per idle relayed connection (from /proc/PID/status, 1000 connections). With --pid, the
// proxy's CPU time per message relayed (from /proc/PID/stat) beside each rate.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<beast::tcp_stream>;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

namespace {
asio::awaitable<void> echo_session(tcp::socket s) {
  Ws ws(std::move(s));
  ws.read_message_max(128u << 20);
  ws.auto_fragment(false);
  auto [aec] = co_await ws.async_accept(as_result);
  if (aec) co_return;
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, as_result);
    if (ec) co_return;
    ws.text(ws.got_text());
    auto [wec, wn] = co_await ws.async_write(buf.data(), as_result);
    if (wec) co_return;
    buf.consume(buf.size());
  }
}

asio::awaitable<void> echo_server(tcp::acceptor& acc) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(as_result);
    if (ec) co_return;
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(s.get_executor(), echo_session(std::move(s)), asio::detached);
  }
}

struct Target {
  unsigned short connect_port;  // where the TCP connection goes
  unsigned short echo_port;
  bool proxied;
};

asio::awaitable<std::unique_ptr<Ws>> open(Target t) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<Ws>(ex);
  ws->read_message_max(128u << 20);
  ws->auto_fragment(false);
  ws->write_buffer_bytes(64 * 1024);
  co_await beast::get_lowest_layer(*ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), t.connect_port),
                                                        asio::use_awaitable);
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  std::string host = "127.0.0.1:" + std::to_string(t.echo_port);
  std::string target = t.proxied ? "http://" + host + "/echo" : "/echo";
  co_await ws->async_handshake(host, target, asio::use_awaitable);
  co_return ws;
}

// Round trips of one message at a time until `until`; adds them to `count`.
asio::awaitable<void> ping_pong(Target t, Clock::time_point until, std::atomic<long>& count) {
  auto ws = co_await open(t);
  ws->text(true);
  std::string msg(1024, 'k');
  beast::flat_buffer buf;
  long n = 0;
  while (Clock::now() < until) {
    co_await ws->async_write(asio::buffer(msg), asio::use_awaitable);
    co_await ws->async_read(buf, asio::use_awaitable);
    buf.consume(buf.size());
    ++n;
  }
  count += n;
  co_await ws->async_close(websocket::close_code::normal, as_result);
}

// 100 messages of 1 MiB written while their echoes are read; MB sent per second.
asio::awaitable<void> bulk(Target t, double& mbps) {
  auto ws = co_await open(t);
  ws->binary(true);
  std::string msg(1 << 20, 'b');
  constexpr int kCount = 100;
  auto start = Clock::now();
  auto writer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kCount; ++i) co_await ws->async_write(asio::buffer(msg), asio::use_awaitable);
  };
  asio::co_spawn(co_await asio::this_coro::executor, writer(), asio::detached);
  beast::flat_buffer buf;
  for (int i = 0; i < kCount; ++i) {
    co_await ws->async_read(buf, asio::use_awaitable);
    buf.consume(buf.size());
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  mbps = kCount * double(1 << 20) / 1e6 / secs;
  co_await ws->async_close(websocket::close_code::normal, as_result);
}

long rss_kib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The process's user plus system CPU time in seconds, or 0 without a process.
double cpu_seconds(int pid) {
  if (!pid) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto pos = text.rfind(')');
  if (pos == std::string::npos) return 0;
  std::istringstream rest(text.substr(pos + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

template <class F>
void run_on(asio::io_context& io, F&& f) {
  asio::co_spawn(io, std::forward<F>(f), [](std::exception_ptr e) {
    if (e) try { std::rethrow_exception(e); } catch (const std::exception& x) { std::fprintf(stderr, "error: %s\n", x.what()); }
  });
}

struct Rate {
  double per_second = 0;
  double cpu_us_per_message = 0;  // the proxy's, for each message it relayed (two per round trip)
};

Rate round_trips(Target t, int conns, int seconds, int pid) {
  asio::io_context io;
  std::atomic<long> count{0};
  const double cpu0 = cpu_seconds(pid);
  auto until = Clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; i < conns; ++i) run_on(io, ping_pong(t, until, count));
  io.run();
  const double cpu = cpu_seconds(pid) - cpu0;
  return {double(count) / seconds, count ? cpu * 1e6 / (2.0 * double(count)) : 0};
}
}  // namespace

int main(int argc, char** argv) {
  unsigned short proxy = 0;
  int pid = 0, seconds = 5;
  bool silent = false;  // the idle connections carry no message at all
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--proxy") proxy = static_cast<unsigned short>(std::stoi(argv[i + 1]));
    else if (a == "--pid") pid = std::stoi(argv[i + 1]);
    else if (a == "--seconds") seconds = std::stoi(argv[i + 1]);
    else if (a == "--silent-idle") silent = std::string(argv[i + 1]) == "1";
  }
  asio::io_context server_io;
  tcp::acceptor acc(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto echo_port = acc.local_endpoint().port();
  asio::co_spawn(server_io, echo_server(acc), asio::detached);
  auto guard = asio::make_work_guard(server_io);
  std::thread server([&] { server_io.run(); });

  Target direct{echo_port, echo_port, false};
  Target proxied{proxy, echo_port, true};
  std::printf("1 KiB text round trips, one message in flight per connection, %d s per run\n", seconds);
  std::printf("%-8s %6s %12s %7s %14s\n", "target", "conns", "msgs/s", "ratio", "proxy CPU/msg");
  for (int conns : {1, 32}) {
    double d = round_trips(direct, conns, seconds, 0).per_second;
    std::printf("%-8s %6d %12.0f %7.2f\n", "direct", conns, d, 1.0);
    Rate p = round_trips(proxied, conns, seconds, pid);
    std::printf("%-8s %6d %12.0f %7.2f %11.1f us\n", "proxy", conns, p.per_second, p.per_second / d,
                p.cpu_us_per_message);
  }
  std::printf("\n100 MB as 1 MiB binary messages over one connection (echoed), MB/s sent\n");
  for (auto [name, t] : {std::pair{"direct", direct}, std::pair{"proxy", proxied}}) {
    asio::io_context io;
    double mbps = 0;
    const bool proxy_run = t.proxied;
    const double cpu0 = proxy_run ? cpu_seconds(pid) : 0;
    run_on(io, bulk(t, mbps));
    io.run();
    if (proxy_run && pid) {
      std::printf("%-8s %8.0f   proxy CPU %.0f us per MiB message\n", name, mbps, (cpu_seconds(pid) - cpu0) * 1e6 / 200);  // 100 each way
    } else {
      std::printf("%-8s %8.0f\n", name, mbps);
    }
  }
  if (pid) {
    asio::io_context io;
    std::vector<std::unique_ptr<Ws>> idle;
    const long before = rss_kib(pid);
    constexpr int kIdle = 1000;
    run_on(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kIdle; ++i) {
        auto ws = co_await open(proxied);
        if (!silent) {
          ws->text(true);
          co_await ws->async_write(asio::buffer(std::string("hi")), asio::use_awaitable);
          beast::flat_buffer b;
          co_await ws->async_read(b, asio::use_awaitable);
        }
        idle.push_back(std::move(ws));
      }
    });
    io.run();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long after = rss_kib(pid);
    std::printf("\n%zu idle relayed connections (%s): proxy RSS %ld -> %ld KiB, %.1f KiB each\n", idle.size(),
                silent ? "no message" : "one message each first", before, after,
                double(after - before) / double(idle.size()));
  }
  guard.reset();
  acc.close();
  server_io.stop();
  server.join();
}
