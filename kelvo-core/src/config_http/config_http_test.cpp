// The configuration server on 127.0.0.1 against curl.
#include "config_http/config_http.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "async/runtime.h"
#include "state/app_state.h"

namespace kelvo::config_http {
namespace {

namespace asio = async::asio;
using asio::ip::tcp;

struct Fetched {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ConfigServer : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor listener(runtime_.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = listener.local_endpoint().port();
    runtime_.start();
    spawn_config_server(std::move(listener), {app_, app_}, app_->shutdown_token);
    char tmpl[] = "/tmp/kelvo-config-http-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    app_->shutdown_token.cancel();
    runtime_.stop();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // `how` is "GET", "HEAD", "POST" (with a small body) or any other method.
  Fetched fetch(const std::string& how, const std::string& path) {
    const std::string head = dir_ + "/head", body = dir_ + "/body";
    std::string method = how == "HEAD" ? "-I" : how == "POST" ? "--data-binary hello" : "-X " + how;
    std::string cmd = "curl -s --max-time 10 " + method + " -D '" + head + "' -o '" + body + "' 'http://127.0.0.1:" +
                      std::to_string(port_) + path + "'";
    std::remove(body.c_str());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    Fetched f;
    std::istringstream lines(read_file(head));
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("HTTP/", 0) == 0) {
        f.status = std::stoi(line.substr(line.find(' ') + 1));
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      f.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    f.body = how == "HEAD" ? "" : read_file(body);
    return f;
  }

  // Sends `bytes` on a new connection and returns all it answers until it closes.
  std::string exchange_raw(const std::string& bytes) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(s, asio::buffer(bytes));
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    while (std::size_t n = s.read_some(asio::buffer(buf), ec)) out.append(buf, n);
    return out;
  }

  void push(std::optional<std::string> profile, std::optional<std::string> ca_only, std::optional<std::string> pac) {
    *app_->profile_content.write() = ProfileContent{std::move(profile), std::move(ca_only), std::move(pac)};
  }

  // The "status.changed" lines emitted since the last call.
  std::vector<nlohmann::json> status_events() {
    std::vector<nlohmann::json> out;
    for (;;) {
      auto r = events_.try_recv();
      if (!r.value) break;
      auto j = nlohmann::json::parse(*r.value);
      EXPECT_EQ(j["method"], "status.changed");
      out.push_back(j["params"]);
    }
    return out;
  }

  async::Runtime runtime_{2};
  std::shared_ptr<AppState> app_ = AppState::create();
  async::Broadcast<std::string>::Receiver events_ = app_->event_bus.subscribe();
  unsigned short port_ = 0;
  std::string dir_;
};

TEST_F(ConfigServer, EverythingIsNotFoundBeforeAPush) {
  for (const char* path : {"/kelvo.mobileconfig", "/kelvo-ca.mobileconfig", "/proxy.pac", "/"}) {
    Fetched f = fetch("GET", path);
    EXPECT_EQ(f.status, 404) << path;
    EXPECT_EQ(f.body, "") << path;
    EXPECT_EQ(f.headers.count("content-type"), 0u) << path;
  }
  EXPECT_TRUE(status_events().empty());
  auto status = *app_->runtime_status.read();
  EXPECT_FALSE(status.ca_downloaded_at);
  EXPECT_FALSE(status.pac_fetched_at);
}

TEST_F(ConfigServer, ServesEachPartWithItsTypeAndDisposition) {
  const std::string profile = std::string("<?xml?>\0\xff\xfe profile", 18);
  push(profile, std::string("ca-only"), std::string("function FindProxyForURL(u, h) { return \"PROXY 1.2.3.4:9400\"; }"));
  struct Case {
    const char* method;
    const char* path;
    const char* type;
    const char* disposition;  // "" when none
    std::string body;
  } cases[] = {
      {"GET", "/kelvo.mobileconfig", "application/x-apple-aspen-config", "attachment; filename=\"kelvo.mobileconfig\"", profile},
      {"POST", "/kelvo.mobileconfig", "application/x-apple-aspen-config", "attachment; filename=\"kelvo.mobileconfig\"", profile},
      {"GET", "/kelvo-ca.mobileconfig", "application/x-apple-aspen-config", "attachment; filename=\"kelvo-ca.mobileconfig\"", "ca-only"},
      {"DELETE", "/kelvo-ca.mobileconfig", "application/x-apple-aspen-config", "attachment; filename=\"kelvo-ca.mobileconfig\"", "ca-only"},
      {"GET", "/proxy.pac", "application/x-ns-proxy-autoconfig", "", *app_->profile_content.read()->pac},
      {"GET", "/proxy.pac?t=123", "application/x-ns-proxy-autoconfig", "", *app_->profile_content.read()->pac},
      {"PUT", "/proxy.pac", "application/x-ns-proxy-autoconfig", "", *app_->profile_content.read()->pac},
  };
  for (const auto& c : cases) {
    Fetched f = fetch(c.method, c.path);
    EXPECT_EQ(f.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(f.headers["content-type"], c.type) << c.path;
    EXPECT_EQ(f.headers.count("content-disposition") ? f.headers["content-disposition"] : "", c.disposition) << c.path;
    EXPECT_TRUE(f.body == c.body) << c.method << " " << c.path;
    EXPECT_EQ(f.headers["content-length"], std::to_string(c.body.size())) << c.path;
  }
}

TEST_F(ConfigServer, NearMissesAreNotFound) {
  push(std::string("p"), std::string("c"), std::string("pac"));
  for (const char* path : {"/Proxy.pac", "/proxy.pac/", "/kelvo.mobileconfig/", "/KELVO.mobileconfig", "/proxy", "/x/proxy.pac"}) {
    Fetched f = fetch("GET", path);
    EXPECT_EQ(f.status, 404) << path;
    EXPECT_EQ(f.body, "") << path;
    EXPECT_EQ(f.headers["content-length"], "0") << path;
  }
  EXPECT_TRUE(status_events().empty());
}

TEST_F(ConfigServer, HeadOfTheProfileCountsAsADownload) {
  push(std::string("0123456789"), std::nullopt, std::nullopt);
  Fetched f = fetch("HEAD", "/kelvo.mobileconfig");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.headers["content-length"], "10");
  auto events = status_events();
  ASSERT_EQ(events.size(), 1u);
  auto at = app_->runtime_status.read()->ca_downloaded_at;
  ASSERT_TRUE(at);
  EXPECT_EQ(events[0]["caDownloadedAt"], *at);
  EXPECT_TRUE(events[0].contains("flowCount"));
  EXPECT_TRUE(events[0]["pacFetchedAt"].is_null());
}

TEST_F(ConfigServer, BothProfilesMarkTheCaDownload) {
  push(std::string("p"), std::string("c"), std::nullopt);
  for (const char* path : {"/kelvo.mobileconfig", "/kelvo-ca.mobileconfig"}) {
    app_->runtime_status.write()->ca_downloaded_at.reset();
    EXPECT_EQ(fetch("GET", path).status, 200);
    EXPECT_TRUE(app_->runtime_status.read()->ca_downloaded_at) << path;
    EXPECT_EQ(status_events().size(), 1u) << path;
  }
}

TEST_F(ConfigServer, EachPacFetchIsRecorded) {
  push(std::nullopt, std::nullopt, std::string("pac"));
  app_->profile_generation.store(7);
  EXPECT_EQ(fetch("GET", "/proxy.pac").status, 200);
  EXPECT_EQ(fetch("GET", "/proxy.pac").status, 200);
  auto events = status_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(app_->pac_generation.load(), 7u);
  auto status = *app_->runtime_status.read();
  ASSERT_TRUE(status.pac_fetched_at);
  EXPECT_EQ(events[1]["pacFetchedAt"], *status.pac_fetched_at);
  EXPECT_FALSE(status.ca_downloaded_at);
}

TEST_F(ConfigServer, AbsentPartsAndEmptyProfiles) {
  push(std::string(""), std::nullopt, std::string("pac"));
  Fetched ca = fetch("GET", "/kelvo-ca.mobileconfig");
  EXPECT_EQ(ca.status, 404);
  Fetched profile = fetch("GET", "/kelvo.mobileconfig");
  EXPECT_EQ(profile.status, 200);
  EXPECT_EQ(profile.body, "");
  EXPECT_EQ(profile.headers["content-length"], "0");
  EXPECT_EQ(fetch("GET", "/proxy.pac").status, 200);
}

TEST_F(ConfigServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  push(std::string("p"), std::string("c"), std::string("pac"));
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  // curl says "Re-using existing connection" on stderr when it keeps the connection.
  std::string cmd = "curl -sv --max-time 10 -o /dev/null -o /dev/null -o /dev/null " + base + "/kelvo.mobileconfig " +
                    base + "/nothing " + base + "/proxy.pac 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  std::size_t reuses = 0;
  for (auto pos = out.find("Re-using"); pos != std::string::npos; pos = out.find("Re-using", pos + 1)) ++reuses;
  EXPECT_EQ(reuses, 2u) << out;
}

TEST_F(ConfigServer, MalformedRequestsGetTheirStatus) {
  push(std::nullopt, std::nullopt, std::string("pac"));
  const std::string fields = "Host: x\r\n\r\n";
  struct Case {
    std::string request;
    const char* status_line;
  } cases[] = {
      {"THIS IS NOT HTTP\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /proxy .pac HTTP/1.1\r\n" + fields, "HTTP/1.1 400 "},
      {"GET /proxy.pac HTTP/1.1\rHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /proxy.pac HTTP/2.0\r\n" + fields, "HTTP/1.1 505 "},
      {"GET /?" + std::string(20000, 'a') + " HTTP/1.1\r\n" + fields, "HTTP/1.1 414 "},
      {"GET /proxy.pac HTTP/1.1\r\nX: " + std::string(70000, 'b') + "\r\n" + fields, "HTTP/1.1 431 "},
      {"POST /proxy.pac HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      // Bare LF line ends are a request like any other.
      {"GET /proxy.pac HTTP/1.1\nHost: x\nConnection: close\n\n", "HTTP/1.1 200 "},
      // HTTP/1.1 requires a Host; HTTP/1.0 does not.
      {"GET /proxy.pac HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /proxy.pac HTTP/1.0\r\n\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    std::string out = exchange_raw(c.request);
    EXPECT_EQ(out.substr(0, std::string_view(c.status_line).size()), c.status_line) << c.request.substr(0, 60);
  }
  EXPECT_EQ(status_events().size(), 2u);  // only the well-formed fetches were served
}

TEST_F(ConfigServer, ShutdownClosesThePort) {
  app_->shutdown_token.cancel();
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    refused = ec == asio::error::connection_refused;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace kelvo::config_http
