#include "fake/control.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelvo::fake {
namespace {

TEST(FakeControl, AnswersEveryCommandLine) {
  async::asio::io_context io;
  FakeMux mux(io.get_executor(), {});
  struct Case {
    const char* line;
    bool ok;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"cmd":"attach","udid":"U1","pairing":"pending","pending_ms":10})", true, ""},
      {R"({"cmd":"attach","udid":"U2","trusted":true})", true, ""},
      {R"({"cmd":"attach","udid":"U3","pairing":"maybe"})", false, "unknown pairing script"},
      {R"({"cmd":"attach"})", false, "udid"},
      {R"({"cmd":"fault","layer":"lockdown","request":"Pair","fault":"stall"})", true, ""},
      {R"({"cmd":"fault","request":"Listen","fault":"sometimes"})", false, "unknown fault"},
      {R"({"cmd":"fault","request":"Listen","fault":null})", true, ""},
      {R"({"cmd":"delay","layer":"lockdown","request":"Pair","ms":50})", true, ""},
      {R"({"cmd":"delay","request":"ListDevices"})", true, ""},
      {R"({"cmd":"delay","ms":5})", false, "request"},
      {R"({"cmd":"detach","device_id":1,"event_delay_ms":20})", true, ""},
      {R"({"cmd":"restart","without":["U3"]})", true, ""},
      {R"({"cmd":"launch"})", false, "unknown command"},
      {R"([1,2])", false, "not a JSON object"},
      {R"({"cmd":)", false, "not a JSON object"},
  };
  for (const auto& c : cases) {
    auto answer = nlohmann::json::parse(handle_control(mux, c.line));
    EXPECT_EQ(answer["ok"], c.ok) << c.line;
    if (!c.ok) {
      EXPECT_NE(answer["error"].get<std::string>().find(c.error_part), std::string::npos) << c.line;
    }
  }
  EXPECT_TRUE(mux.pair_record("U2"));
  EXPECT_FALSE(mux.pair_record("U1"));
  auto present = nlohmann::json::parse(handle_control(mux, R"({"cmd":"pair_record","udid":"U2"})"));
  EXPECT_EQ(present["present"], true);
}

}  // namespace
}  // namespace kelvo::fake
