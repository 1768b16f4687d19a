#pragma once
// The RPC messages of the Web Inspector service: four builders for what the bridge sends and
// one parser that turns every received frame into an event. Parsers never fail: missing or
// mistyped keys give empty text, absent values, false, 0 or empty lists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wir/frame.h"
#include "wir/plist_value.h"

namespace kelvo::wir {

struct WirApp {
  std::string app_id;
  std::optional<std::string> bundle_id;
  std::optional<std::string> name;
  bool is_proxy = false;
  bool operator==(const WirApp&) const = default;
};

struct WirPage {
  std::uint64_t page_id = 0;
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<std::string> page_type;
  bool operator==(const WirPage&) const = default;
};

namespace ev {
struct StateReport {};
struct AppConnected {
  WirApp app;
};
struct AppUpdated {
  WirApp app;
};
struct AppDisconnected {
  std::string app_id;
};
struct AppList {
  std::vector<WirApp> apps;
};
struct Listing {
  std::string app_id;
  std::vector<WirPage> pages;
};
struct SocketData {
  std::string app_id;
  std::optional<std::string> destination;
  Bytes data;
};
struct OtherSelector {
  std::string selector;
};
}  // namespace ev

using WirEvent = std::variant<ev::StateReport, ev::AppConnected, ev::AppUpdated, ev::AppDisconnected,
                              ev::AppList, ev::Listing, ev::SocketData, ev::OtherSelector>;

// Builders: complete frame bytes, argument keys in the order the service expects.
Bytes report_identifier(std::string_view connection_id);
Bytes forward_get_listing(std::string_view connection_id, std::string_view app_id);
Bytes forward_socket_setup(std::string_view connection_id, std::string_view app_id, std::uint64_t page_id,
                           std::string_view sender_key);
Bytes forward_socket_data(std::string_view connection_id, std::string_view app_id, std::uint64_t page_id,
                          std::string_view sender_key, Bytes data);

WirEvent parse_event(RawFrame frame);
WirApp parse_app(const plist::Dict& d);
WirPage parse_page(const plist::Dict& d);

}  // namespace kelvo::wir
