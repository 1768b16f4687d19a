// kelvo-core: the service the front-end starts and drives over its Unix socket.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/allocator.h"
#include "core/run_core.h"
#include "async/runtime.h"
#include "log/log.h"
#include "protocol/json_text.h"
#include "text/utf8.h"

namespace {

namespace asio = kelvo::async::asio;
using namespace asio::experimental::awaitable_operators;

constexpr int kExitFatal = 101;

[[noreturn]] void fatal(const std::string& message) {
  std::cerr << message << std::endl;
  spdlog::shutdown();
  _exit(kExitFatal);
}

// Waits for Ctrl-C or for someone else to cancel the token; Ctrl-C cancels it.
kelvo::async::awaitable<void> wait_for_stop(asio::signal_set& signals, kelvo::async::ShutdownToken token) {
  auto signal = signals.async_wait(kelvo::async::as_result);
  auto stop = token.cancelled();
  auto race = std::move(signal) || std::move(stop);
  co_await std::move(race);
  token.cancel();
}

// The ports are read as decimal digits only: the parser's own reading would also take "0x10",
// " 5" or "" (port 0, any free port), so a launcher passing a wrong or unset value would get a
// service on a port nobody asked for.
const CLI::Validator kPortNumber(
    [](std::string& text) -> std::string {
      if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(text) > 65535)
        return "Value " + text + " is not a port number from 0 to 65535";
      return {};
    },
    "");

const CLI::Validator kNotEmpty(
    [](std::string& text) -> std::string { return text.empty() ? "Value must not be empty" : std::string(); }, "");

}  // namespace

int main(int argc, char** argv) {
  kelvo::core::tune_allocator();
  ::signal(SIGPIPE, SIG_IGN);
  kelvo::log::init();

  CLI::App app("kelvo-core", "kelvo-core");
  app.set_version_flag("-V,--version", "kelvo-core 0.1.0");
  std::string socket, state_dir;
  std::uint16_t proxy_port = 9400, config_port = 9401;
  app.add_option("--socket", socket, "IPC unix socket 路径（默认 <state-dir>/run/core.sock）")
      ->type_name("SOCKET")
      ->check(kNotEmpty);
  app.add_option("--proxy-port", proxy_port, "代理监听端口（0 = 随机）")
      ->type_name("PROXY_PORT")
      ->check(kPortNumber)
      ->capture_default_str();
  app.add_option("--config-port", config_port, "配置端点端口（0 = 随机）")
      ->type_name("CONFIG_PORT")
      ->check(kPortNumber)
      ->capture_default_str();
  app.add_option("--state-dir", state_dir, "状态目录（CA、socket），默认 ~/Library/Application Support/Kelvo")
      ->type_name("STATE_DIR")
      ->check(kNotEmpty);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << std::endl;
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n\nUsage: kelvo-core [OPTIONS]\n\nFor more information, try '--help'."
              << std::endl;
    return 2;
  }

  kelvo::core::CoreOptions opts;
  if (!socket.empty()) opts.socket = socket;
  opts.proxy_port = proxy_port;
  opts.config_port = config_port;
  if (app.count("--state-dir")) {
    opts.state_dir = state_dir;
  } else {
    const char* home = std::getenv("HOME");
    if (!home) fatal("HOME unset: environment variable not found");
    std::string h = home;
    if (!kelvo::text::is_valid_utf8(h)) fatal("HOME unset: environment variable was not valid unicode");
    opts.state_dir = std::filesystem::path(h) / "Library/Application Support/Kelvo";
  }

  kelvo::log::get("kelvo_core")
      ->info("kelvo-core starting state_dir={} proxy_port={}", kelvo::protocol::json_string(opts.state_dir.string()),
             proxy_port);

  std::optional<kelvo::async::Runtime> rt;
  try {
    rt.emplace();
    rt->start();
  } catch (const std::exception& e) {
    fatal(std::string("failed to build the async runtime: ") + e.what());
  }

  // Ctrl-C is caught from before the service is ready, so it never kills a ready service.
  auto stop_strand = asio::make_strand(rt->executor());
  asio::signal_set signals(stop_strand);
  boost::system::error_code sig_ec;
  signals.add(SIGINT, sig_ec);

  opts.connection_executor = [&rt] { return rt->next_executor(); };
  opts.ipc_context = &rt->side_io();
  auto started = asio::co_spawn(rt->executor(), kelvo::core::run_core(opts), asio::use_future).get();
  if (!started) fatal("start core: " + started.error());
  auto handles = std::move(*started);

  if (sig_ec) {
    handles.state->shutdown_token.cancel();  // an interrupt we cannot watch is treated as one
  } else {
    // On a strand: the race's loser is cancelled from the winner's thread.
    asio::co_spawn(stop_strand, wait_for_stop(signals, handles.state->shutdown_token), asio::use_future).get();
  }
  // 200 ms for everything to wind down; connections that finish sooner have written their last reply.
  auto stop_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  asio::co_spawn(rt->executor(), handles.ipc->wait_stopped(std::chrono::milliseconds(200)), asio::use_future).get();
  handles.wir->stop_and_join();
  std::this_thread::sleep_until(stop_at);

  int status = handles.proxy_failed->load() ? 1 : 0;
  rt->stop();
  spdlog::shutdown();
  std::cout.flush();
  // Tasks that never watch the token (blocking reads, short per-flow work) end with the process.
  _exit(status);
}
