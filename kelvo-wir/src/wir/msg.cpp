#include "wir/msg.h"

namespace kelvo::wir {
namespace {

constexpr const char* kConnectionId = "WIRConnectionIdentifierKey";
constexpr const char* kAppId = "WIRApplicationIdentifierKey";
constexpr const char* kPageId = "WIRPageIdentifierKey";
constexpr const char* kSender = "WIRSenderKey";

std::optional<std::string> string_at(const plist::Dict& d, std::string_view key) {
  const plist::Value* v = d.find(key);
  if (const std::string* s = v ? v->as_string() : nullptr) return *s;
  return std::nullopt;
}

std::string text_at(const plist::Dict& d, std::string_view key) { return string_at(d, key).value_or(""); }

// Every dictionary value of the dictionary under `key`, in its order; other values skipped.
template <class T, class F>
std::vector<T> dict_values(const plist::Dict& d, std::string_view key, F parse) {
  std::vector<T> out;
  const plist::Value* v = d.find(key);
  const plist::Dict* inner = v ? v->as_dict() : nullptr;
  if (!inner) return out;
  for (const auto& [k, item] : inner->entries())
    if (const plist::Dict* item_dict = item.as_dict()) out.push_back(parse(*item_dict));
  return out;
}

plist::Dict connection_arg(std::string_view connection_id) {
  plist::Dict d;
  d.set(kConnectionId, std::string(connection_id));
  return d;
}

plist::Dict page_arg(std::string_view connection_id, std::string_view app_id, std::uint64_t page_id,
                     std::string_view sender_key) {
  plist::Dict d = connection_arg(connection_id);
  d.set(kAppId, std::string(app_id));
  d.set(kPageId, plist::Value::uint(page_id));
  d.set(kSender, std::string(sender_key));
  return d;
}

}  // namespace

Bytes report_identifier(std::string_view connection_id) {
  return encode_frame("_rpc_reportIdentifier:", connection_arg(connection_id));
}

Bytes forward_get_listing(std::string_view connection_id, std::string_view app_id) {
  plist::Dict d = connection_arg(connection_id);
  d.set(kAppId, std::string(app_id));
  return encode_frame("_rpc_forwardGetListing:", std::move(d));
}

Bytes forward_socket_setup(std::string_view connection_id, std::string_view app_id, std::uint64_t page_id,
                           std::string_view sender_key) {
  plist::Dict d = page_arg(connection_id, app_id, page_id, sender_key);
  d.set("WIRAutomaticallyPause", false);
  return encode_frame("_rpc_forwardSocketSetup:", std::move(d));
}

Bytes forward_socket_data(std::string_view connection_id, std::string_view app_id, std::uint64_t page_id,
                          std::string_view sender_key, Bytes data) {
  plist::Dict d = page_arg(connection_id, app_id, page_id, sender_key);
  d.set("WIRSocketDataKey", std::move(data));
  return encode_frame("_rpc_forwardSocketData:", std::move(d));
}

WirApp parse_app(const plist::Dict& d) {
  WirApp app;
  app.app_id = text_at(d, kAppId);
  app.bundle_id = string_at(d, "WIRApplicationBundleIdentifierKey");
  app.name = string_at(d, "WIRApplicationNameKey");
  const plist::Value* proxy = d.find("WIRIsApplicationProxyKey");
  app.is_proxy = proxy && proxy->as_bool() && *proxy->as_bool();
  return app;
}

WirPage parse_page(const plist::Dict& d) {
  WirPage page;
  // The reader keeps every integer's 64-bit pattern, so a negative id arrives in two's
  // complement and an unsigned one as it is.
  const plist::Value* id = d.find(kPageId);
  if (const plist::Integer* i = id ? id->as_integer() : nullptr) page.page_id = i->bits;
  page.title = string_at(d, "WIRTitleKey");
  page.url = string_at(d, "WIRURLKey");
  page.page_type = string_at(d, "WIRTypeKey");
  return page;
}

WirEvent parse_event(RawFrame frame) {
  const std::string& sel = frame.selector;
  const plist::Dict& arg = frame.argument;
  if (sel == "_rpc_reportSetup:" || sel == "_rpc_reportCurrentState:") return ev::StateReport{};
  if (sel == "_rpc_applicationConnected:") return ev::AppConnected{parse_app(arg)};
  if (sel == "_rpc_applicationUpdated:") return ev::AppUpdated{parse_app(arg)};
  if (sel == "_rpc_applicationDisconnected:") return ev::AppDisconnected{text_at(arg, kAppId)};
  if (sel == "_rpc_reportConnectedApplicationList:")
    return ev::AppList{dict_values<WirApp>(arg, "WIRApplicationDictionaryKey", parse_app)};
  if (sel == "_rpc_applicationSentListing:")
    return ev::Listing{text_at(arg, kAppId), dict_values<WirPage>(arg, "WIRListingKey", parse_page)};
  if (sel == "_rpc_applicationSentData:") {
    ev::SocketData data{text_at(arg, kAppId), string_at(arg, "WIRDestinationKey"), {}};
    if (auto bytes = frame.argument.take("WIRMessageDataKey"); bytes && bytes->as_data())
      data.data = std::move(std::get<Bytes>(bytes->storage()));
    return data;
  }
  return ev::OtherSelector{std::move(frame.selector)};
}

}  // namespace kelvo::wir
