// kelvo-fake-device: a fake USB multiplexer with scriptable devices, for tests. Prints one
// JSON line with its addresses once it listens, then serves until interrupted.
#include <csignal>
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>

#include "fake/control.h"
#include "fake/fake_device.h"

int main(int argc, char** argv) {
  CLI::App app("A fake USB multiplexer and devices for tests");
  kelvo::fake::FakeOptions options;
  std::string control;
  int tcp_port = -1;
  app.add_option("--socket", options.unix_path, "Unix socket of the multiplexer")->required();
  app.add_option("--tcp-port", tcp_port, "also listen on 127.0.0.1 at this port (0: any free port)");
  app.add_option("--control", control, "Unix socket of the JSON-lines control")->required();
  CLI11_PARSE(app, argc, argv);
  if (tcp_port >= 0) options.tcp_port = static_cast<std::uint16_t>(tcp_port);

  kelvo::async::asio::io_context io;
  kelvo::fake::FakeMux mux(io.get_executor(), options);
  try {
    mux.start();
    std::remove(control.c_str());
    kelvo::async::asio::local::stream_protocol::acceptor acceptor(io, kelvo::async::asio::local::stream_protocol::endpoint(control));
    kelvo::async::asio::co_spawn(io, kelvo::fake::serve_control(mux, acceptor), kelvo::async::asio::detached);
    kelvo::async::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) {
      kelvo::async::error_code ec;
      acceptor.close(ec);
      mux.stop();
      io.stop();
    });
    std::cout << nlohmann::json({{"socket", options.unix_path}, {"control", control}, {"tcp_port", mux.tcp_port()}}).dump()
              << std::endl;
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "kelvo-fake-device: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
