// A start-up that fails at any step returns that step's text as an error, never a service
// without handles, and leaves what it found in place.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/run_core.h"
#include "async/test_support.h"

namespace kelvo::core {
namespace {

namespace fs = std::filesystem;
using async::asio::ip::tcp;

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RunCore, EachStartUpFaultReturnsItsText) {
  async::asio::io_context io;
  // Listening on every address, as the service's own listeners do, so that their bind fails.
  tcp::acceptor busy(io, {async::asio::ip::address_v4::any(), 0});
  const std::uint16_t busy_port = busy.local_endpoint().port();
  const std::string busy_text = "bind 0.0.0.0:" + std::to_string(busy_port) + ": ";

  struct Case {
    const char* name;
    // Prepares the state folder and the options; returns how the error must begin.
    std::function<std::string(const fs::path&, CoreOptions&)> prepare;
    const char* kept;  // a file in the state folder that must still hold "keep me", if any
  };
  const Case cases[] = {
      {"the CA folder is a file",
       [](const fs::path& dir, CoreOptions&) {
         write_file(dir / "ca", "keep me");
         return (dir / "ca").string() + ": ";
       },
       "ca"},
      {"the proxy port is taken",
       [&](const fs::path&, CoreOptions& o) {
         o.proxy_port = busy_port;
         return busy_text;
       },
       nullptr},
      {"the configuration port is taken",
       [&](const fs::path&, CoreOptions& o) {
         o.config_port = busy_port;
         return busy_text;
       },
       nullptr},
      {"the socket path holds a regular file",
       [](const fs::path& dir, CoreOptions&) {
         write_file(dir / "core.sock", "keep me");
         return (dir / "core.sock").string() + " exists and is not a socket; refusing to remove it";
       },
       "core.sock"},
  };
  for (const auto& c : cases) {
    char tmpl[] = "/tmp/kelvo-run-core-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    CoreOptions opts;
    opts.state_dir = dir;
    opts.socket = dir / "core.sock";
    opts.proxy_port = 0;
    opts.config_port = 0;
    const std::string want = c.prepare(dir, opts);
    auto started = async::testing::run([&] { return run_core(opts); });
    ASSERT_TRUE(started.has_error()) << c.name;
    EXPECT_EQ(started.error().substr(0, want.size()), want) << c.name << ": " << started.error();
    if (c.kept) {
      EXPECT_EQ(read_file(dir / c.kept), "keep me") << c.name;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace
}  // namespace kelvo::core
