#include "wir/msg.h"

#include <gtest/gtest.h>

namespace kelvo::wir {
namespace {

RawFrame decode_one(const Bytes& frame) {
  FrameDecoder d;
  d.extend(frame);
  auto r = d.next_frame();
  EXPECT_TRUE(r.has_value());
  return std::move(*r.value());
}

std::vector<std::string> keys_of(const plist::Dict& d) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.entries()) keys.push_back(k);
  return keys;
}

TEST(Builders, DecodeToTheirSelectorAndKeysInOrder) {
  struct Case {
    Bytes frame;
    std::string selector;
    std::vector<std::string> keys;
  };
  const std::string conn = "0C3E1B6A-1D2E-4F5A-8B9C-0D1E2F3A4B5C";
  Case cases[] = {
      {report_identifier(conn), "_rpc_reportIdentifier:", {"WIRConnectionIdentifierKey"}},
      {forward_get_listing(conn, "PID:1"),
       "_rpc_forwardGetListing:",
       {"WIRConnectionIdentifierKey", "WIRApplicationIdentifierKey"}},
      {forward_socket_setup(conn, "PID:1", 7, "SENDER"),
       "_rpc_forwardSocketSetup:",
       {"WIRConnectionIdentifierKey", "WIRApplicationIdentifierKey", "WIRPageIdentifierKey", "WIRSenderKey",
        "WIRAutomaticallyPause"}},
      {forward_socket_data(conn, "PID:1", 7, "SENDER", Bytes{'{', '}'}),
       "_rpc_forwardSocketData:",
       {"WIRConnectionIdentifierKey", "WIRApplicationIdentifierKey", "WIRPageIdentifierKey", "WIRSenderKey",
        "WIRSocketDataKey"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.selector);
    RawFrame f = decode_one(c.frame);
    EXPECT_EQ(f.selector, c.selector);
    EXPECT_EQ(keys_of(f.argument), c.keys);
    EXPECT_EQ(*f.argument.find("WIRConnectionIdentifierKey")->as_string(), conn);
  }
}

TEST(Builders, SocketSetupValues) {
  RawFrame f = decode_one(forward_socket_setup("C", "PID:9", 42, "S"));
  EXPECT_EQ(*f.argument.find("WIRApplicationIdentifierKey")->as_string(), "PID:9");
  EXPECT_EQ(f.argument.find("WIRPageIdentifierKey")->as_integer()->bits, 42u);
  EXPECT_EQ(*f.argument.find("WIRSenderKey")->as_string(), "S");
  ASSERT_TRUE(f.argument.find("WIRAutomaticallyPause")->as_bool());
  EXPECT_FALSE(*f.argument.find("WIRAutomaticallyPause")->as_bool());
  RawFrame data = decode_one(forward_socket_data("C", "PID:9", 42, "S", Bytes{1, 2}));
  EXPECT_EQ(*data.argument.find("WIRSocketDataKey")->as_data(), (Bytes{1, 2}));
}

RawFrame frame(std::string selector, plist::Dict arg = {}) { return {std::move(selector), std::move(arg)}; }

TEST(ParseEvent, AppRecords) {
  plist::Dict only_id;
  only_id.set("WIRApplicationIdentifierKey", "PID:1");
  auto e = parse_event(frame("_rpc_applicationConnected:", only_id));
  ASSERT_TRUE(std::holds_alternative<ev::AppConnected>(e));
  EXPECT_EQ(std::get<ev::AppConnected>(e).app, (WirApp{"PID:1", std::nullopt, std::nullopt, false}));
  EXPECT_EQ(std::get<ev::AppConnected>(parse_event(frame("_rpc_applicationConnected:"))).app.app_id, "");

  plist::Dict full;
  full.set("WIRApplicationIdentifierKey", "PID:2");
  full.set("WIRApplicationBundleIdentifierKey", "com.apple.mobilesafari");
  full.set("WIRApplicationNameKey", "Safari");
  full.set("WIRIsApplicationProxyKey", true);
  auto u = parse_event(frame("_rpc_applicationUpdated:", full));
  EXPECT_EQ(std::get<ev::AppUpdated>(u).app, (WirApp{"PID:2", "com.apple.mobilesafari", "Safari", true}));

  plist::Dict wrong_types;
  wrong_types.set("WIRApplicationIdentifierKey", plist::Value::uint(3));
  wrong_types.set("WIRIsApplicationProxyKey", "true");
  EXPECT_EQ(parse_app(wrong_types), WirApp{});

  plist::Dict apps;
  apps.set("PID:2", full).set("junk", "x").set("PID:1", only_id);
  plist::Dict list_arg;
  list_arg.set("WIRApplicationDictionaryKey", apps);
  auto l = std::get<ev::AppList>(parse_event(frame("_rpc_reportConnectedApplicationList:", list_arg)));
  ASSERT_EQ(l.apps.size(), 2u);
  EXPECT_EQ(l.apps[0].app_id, "PID:2");
  EXPECT_EQ(l.apps[1].app_id, "PID:1");

  auto gone = std::get<ev::AppDisconnected>(parse_event(frame("_rpc_applicationDisconnected:", only_id)));
  EXPECT_EQ(gone.app_id, "PID:1");
}

TEST(ParseEvent, ListingKeepsDictionaryOrderAndSkipsNonDictionaries) {
  plist::Dict p1, p2;
  p1.set("WIRPageIdentifierKey", plist::Value::uint(9)).set("WIRTitleKey", "T").set("WIRURLKey", "https://a/");
  p1.set("WIRTypeKey", "WIRTypeWebPage");
  p2.set("WIRPageIdentifierKey", plist::Value::uint(3));
  plist::Dict listing;
  listing.set("9", p1).set("s", "string").set("3", p2);
  plist::Dict arg;
  arg.set("WIRApplicationIdentifierKey", "PID:1").set("WIRListingKey", listing);
  auto l = std::get<ev::Listing>(parse_event(frame("_rpc_applicationSentListing:", arg)));
  EXPECT_EQ(l.app_id, "PID:1");
  ASSERT_EQ(l.pages.size(), 2u);
  EXPECT_EQ(l.pages[0], (WirPage{9, "T", "https://a/", "WIRTypeWebPage"}));
  EXPECT_EQ(l.pages[1], (WirPage{3, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(std::get<ev::Listing>(parse_event(frame("_rpc_applicationSentListing:"))).pages.empty());
}

TEST(ParseEvent, PageIdRule) {
  struct Case {
    plist::Value id;
    std::uint64_t expected;
  };
  Case cases[] = {
      {plist::Value::uint(42), 42},
      {plist::Integer{~0ull}, 18446744073709551615ull},  // -1 as the reader gives it
      {plist::Value("42"), 0},
      {plist::Real{4.0}, 0},
  };
  for (const auto& c : cases) {
    plist::Dict d;
    d.set("WIRPageIdentifierKey", c.id);
    EXPECT_EQ(parse_page(d).page_id, c.expected);
  }
  // Through the XML reader, which gives negative integers in two's complement.
  std::string xml = "<plist><dict><key>__selector</key><string>s</string><key>__argument</key><dict>"
                    "<key>WIRPageIdentifierKey</key><integer>-1</integer></dict></dict></plist>";
  Bytes payload(xml.begin(), xml.end());
  auto n = static_cast<std::uint8_t>(payload.size());
  Bytes f{0, 0, 0, n};
  f.insert(f.end(), payload.begin(), payload.end());
  EXPECT_EQ(parse_page(decode_one(f).argument).page_id, 18446744073709551615ull);
}

TEST(ParseEvent, SocketDataAndOtherSelectors) {
  plist::Dict arg;
  arg.set("WIRApplicationIdentifierKey", "PID:1").set("WIRDestinationKey", "SENDER").set("WIRMessageDataKey", Bytes{'x'});
  auto d = std::get<ev::SocketData>(parse_event(frame("_rpc_applicationSentData:", arg)));
  EXPECT_EQ(d.destination, "SENDER");
  EXPECT_EQ(d.data, Bytes{'x'});

  plist::Dict wrong;
  wrong.set("WIRDestinationKey", plist::Value::uint(1)).set("WIRMessageDataKey", "text");
  auto w = std::get<ev::SocketData>(parse_event(frame("_rpc_applicationSentData:", wrong)));
  EXPECT_FALSE(w.destination);
  EXPECT_TRUE(w.data.empty());

  for (const char* s : {"_rpc_reportSetup:", "_rpc_reportCurrentState:"})
    EXPECT_TRUE(std::holds_alternative<ev::StateReport>(parse_event(frame(s))));
  for (const char* s : {"_rpc_reportsetup:", "_rpc_reportSetup", "_rpc_somethingElse:"}) {
    auto o = parse_event(frame(s));
    ASSERT_TRUE(std::holds_alternative<ev::OtherSelector>(o)) << s;
    EXPECT_EQ(std::get<ev::OtherSelector>(o).selector, s);
  }
}

}  // namespace
}  // namespace kelvo::wir
