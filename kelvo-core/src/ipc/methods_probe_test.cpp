// "upstream.probe" from its parameters to its reply, against local servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "intercept/testing/test_certs.h"
#include "ipc/method_groups.h"
#include "async/test_support.h"
#include "state/control_state.h"
#include "tls/test_tls_server.h"

namespace kelvo::ipc {
namespace {

namespace asio = async::asio;
using nlohmann::json;

struct ProbeMethod : ::testing::Test {
  std::shared_ptr<ControlState> state = std::make_shared<ControlState>();
  MethodGroup<ControlState> group = probe_methods();

  Reply call(const json& params) {
    return async::testing::run([&]() -> async::awaitable<Reply> {
      auto notifier = std::make_shared<async::Notifier>();
      ConnectionContext conn{DirectSender(std::make_shared<LineQueue<std::string>>(8, notifier))};
      const std::string method = "upstream.probe";
      Call c{7, method, params, conn, state->mcp_policy(), ClientKind::app, false, false};
      EXPECT_EQ(group.async.size(), 1u);
      EXPECT_EQ(group.async.at(0).first, method);
      co_return co_await group.async.at(0).second(state, c);
    });
  }
};

TEST_F(ProbeMethod, ReturnsTheLeafOfATlsServer) {
  auto cert = intercept::testing::make_cert({"probe.test", {"DNS:probe.test"}, false, -7200, -3600});
  tls::testing::TlsTestServer server(cert);
  auto reply = call({{"host", "127.0.0.1"}, {"port", server.port()}});
  ASSERT_TRUE(reply.is_ok()) << reply.error.message;
  EXPECT_EQ(reply.result->size(), 3u);
  EXPECT_EQ((*reply.result)["subject"], "CN=probe.test");
  EXPECT_EQ((*reply.result)["sha256"].get<std::string>().size(), 64u);
  EXPECT_TRUE((*reply.result)["notAfter"].get<std::string>().ends_with("Z"));
}

TEST_F(ProbeMethod, FailuresAnswerProbeFailedWithTheProbeText) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  state->probe_timeout_ms.store(1200);  // the service's own limit is 10 s
  const std::pair<json, std::string> cases[] = {
      {{{"host", "127.0.0.1"}, {"port", port}}, "probe 超时（1s）：127.0.0.1:" + std::to_string(port) + " 无响应"},
      {{{"host", "a b"}, {"port", 443}}, "invalid dns name"},
  };
  for (const auto& [params, text] : cases) {
    auto reply = call(params);
    EXPECT_FALSE(reply.is_ok());
    EXPECT_EQ(reply.error.code, "probe_failed");
    EXPECT_EQ(reply.error.message, text);
  }
}

TEST_F(ProbeMethod, BadParamsComeFirst) {
  for (const json& params : {json(nullptr), json{{"host", "x.test"}, {"port", 65536}}, json{{"port", 443}}}) {
    auto reply = call(params);
    EXPECT_EQ(reply.error.code, "bad_params") << params.dump();
  }
}

}  // namespace
}  // namespace kelvo::ipc
