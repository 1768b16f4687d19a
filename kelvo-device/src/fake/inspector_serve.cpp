// The fake device's Web Inspector service: length-prefixed property-list frames naming an RPC
// selector, the applications and pages of the device's script, and attached pages that answer
// through the Target domain.
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "fake/fake_device.h"
#include "fake/fake_state.h"
#include "fake/fake_tls.h"
#include "fake/fake_wire.h"
#include "wir/plist_io.h"

namespace kelvo::fake {
namespace {

using json = nlohmann::json;

std::string text(const plist::Dict& d, std::string_view key) {
  const plist::Value* v = d.find(key);
  return v && v->as_string() ? *v->as_string() : std::string();
}

std::uint64_t number(const plist::Dict& d, std::string_view key) {
  const plist::Value* v = d.find(key);
  return v && v->as_integer() ? v->as_integer()->bits : 0;
}

Bytes frame(std::string selector, plist::Dict argument) {
  plist::Dict root;
  root.set("__selector", std::move(selector));
  root.set("__argument", std::move(argument));
  return be_frame(plist::write_binary(root));
}

plist::Dict app_dict(const ScriptApp& a) {
  plist::Dict d;
  d.set("WIRApplicationIdentifierKey", a.id);
  if (a.bundle_id) d.set("WIRApplicationBundleIdentifierKey", *a.bundle_id);
  d.set("WIRApplicationNameKey", a.name);
  d.set("WIRIsApplicationProxyKey", a.is_proxy);
  return d;
}

struct Attached {
  std::string app_id;
  std::uint64_t page_id = 0;
  std::string sender;
  std::string target;
  bool navigated = false;
};

class Inspector {
 public:
  Inspector(const InspectorScript& script, std::function<void(std::string)> note)
      : script_(script), note_(std::move(note)) {}

  // The frames that answer one received frame.
  std::vector<Bytes> on_frame(const std::string& selector, const plist::Dict& arg) {
    std::vector<Bytes> out;
    if (selector == "_rpc_reportIdentifier:") {
      out.push_back(frame("_rpc_reportCurrentState:", {}));
      plist::Dict apps;
      for (const auto& a : script_.apps) apps.set(a.id, app_dict(a));
      plist::Dict list;
      list.set("WIRApplicationDictionaryKey", std::move(apps));
      out.push_back(frame("_rpc_reportConnectedApplicationList:", std::move(list)));
      for (const auto& h : script_.hostile) out.push_back(hostile_frame(h));
    } else if (selector == "_rpc_forwardGetListing:") {
      note_("listing:" + text(arg, "WIRApplicationIdentifierKey"));
      const ScriptApp* app = find_app(text(arg, "WIRApplicationIdentifierKey"));
      if (!app) return out;
      plist::Dict listing;
      const std::uint64_t shift = script_.churn ? 1000 * ++listings_ : 0;
      auto list = [&](std::uint64_t id, const std::string& title, const std::string& url, const std::string& type) {
        plist::Dict page;
        page.set("WIRPageIdentifierKey", plist::Value::uint(id));
        page.set("WIRTitleKey", title);
        page.set("WIRURLKey", url);
        page.set("WIRTypeKey", type);
        listing.set(std::to_string(id), std::move(page));
      };
      for (const auto& p : app->pages) list(p.id + shift, p.title, p.url, p.type);
      for (std::uint64_t i = 0; i < app->extra_pages; ++i)
        list(100000 + i + shift, "many " + std::to_string(i), "https://many.test/" + std::to_string(i), "WIRTypeWebPage");
      plist::Dict a;
      a.set("WIRApplicationIdentifierKey", app->id);
      a.set("WIRListingKey", std::move(listing));
      out.push_back(frame("_rpc_applicationSentListing:", std::move(a)));
      if (app->disconnect_after > 0 && ++app_listings_[app->id] == app->disconnect_after) {
        plist::Dict gone;
        gone.set("WIRApplicationIdentifierKey", app->id);
        out.push_back(frame("_rpc_applicationDisconnected:", std::move(gone)));
      }
    } else if (selector == "_rpc_forwardSocketSetup:") {
      Attached at{text(arg, "WIRApplicationIdentifierKey"), number(arg, "WIRPageIdentifierKey"),
                  text(arg, "WIRSenderKey"), "page-" + std::to_string(number(arg, "WIRPageIdentifierKey")), false};
      attached_[at.sender] = at;
      note_("attach:" + std::to_string(at.page_id));
      json created = {{"method", "Target.targetCreated"},
                      {"params", {{"targetInfo", {{"targetId", at.target}, {"type", "page"}}}}}};
      out.push_back(sent_data(at, created));
    } else if (selector == "_rpc_forwardSocketData:") {
      auto it = attached_.find(text(arg, "WIRSenderKey"));
      const plist::Value* data = arg.find("WIRSocketDataKey");
      if (it == attached_.end() || !data || !data->as_data()) return out;
      on_command(it->second, *data->as_data(), out);
    }
    return out;
  }

  // Set while the frames of the last on_frame must wait: a page slow to evaluate.
  std::chrono::milliseconds hold() {
    return std::chrono::milliseconds(std::exchange(slow_answer_, false) ? script_.answer_delay_ms : 0);
  }

  // Once set, the service stops reading and sends this frame without end.
  const std::optional<Bytes>& deaf() const { return deaf_; }

 private:
  static Bytes hostile_frame(const std::string& what) {
    if (what == "oversize") return Bytes{0x01, 0x00, 0x00, 0x01};  // 16777217, no payload follows
    if (what == "garbage") return be_frame(Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't', '('});
    if (what == "not_dict") {
      plist::Array a;
      a.push_back(plist::Value(std::string("x")));
      return be_frame(plist::write_binary(plist::Value(std::move(a))));
    }
    return frame("_rpc_somethingNew:", {});
  }

  const ScriptApp* find_app(const std::string& id) const {
    for (const auto& a : script_.apps)
      if (a.id == id) return &a;
    return nullptr;
  }
  const ScriptPage* find_page(const Attached& at) const {
    const ScriptApp* app = find_app(at.app_id);
    if (!app) return nullptr;
    for (const auto& p : app->pages)
      if (p.id == at.page_id) return &p;
    return nullptr;
  }

  Bytes sent_data(const Attached& at, const json& message) {
    std::string s = message.dump();
    plist::Dict d;
    d.set("WIRApplicationIdentifierKey", at.app_id);
    d.set("WIRDestinationKey", at.sender);
    d.set("WIRMessageDataKey", Bytes(s.begin(), s.end()));
    return frame("_rpc_applicationSentData:", std::move(d));
  }

  Bytes from_target(const Attached& at, const json& inner) {
    return sent_data(at, {{"method", "Target.dispatchMessageFromTarget"},
                          {"params", {{"targetId", at.target}, {"message", inner.dump()}}}});
  }

  void on_command(Attached& at, const Bytes& data, std::vector<Bytes>& out) {
    json outer = json::parse(data.begin(), data.end(), nullptr, false);
    if (!outer.is_object() || outer.value("method", "") != "Target.sendMessageToTarget") return;
    out.push_back(sent_data(at, {{"id", outer.value("id", 0)}, {"result", json::object()}}));
    json inner = json::parse(outer["params"].value("message", ""), nullptr, false);
    if (!inner.is_object()) return;
    std::string method = inner.value("method", "");
    json id = inner.value("id", json(0));
    if (method == "Runtime.evaluate") {
      slow_answer_ = true;
      std::string expr = inner["params"].value("expression", "");
      for (const auto& [e, r] : script_.replies) {
        if (e != expr) continue;
        json reply = json::parse(r, nullptr, false);
        if (!reply.is_object()) reply = json::object();
        reply["id"] = id;
        out.push_back(from_target(at, reply));
        return;
      }
      std::optional<std::string> answer = json({{"type", "string"}, {"value", expr}}).dump();
      for (const auto& [e, a] : script_.answers)
        if (e == expr) answer = a;
      if (!answer) return;  // this one never answers
      json result = json::parse(*answer, nullptr, false);
      out.push_back(from_target(at, {{"id", id}, {"result", {{"result", result}}}}));
    } else {
      out.push_back(from_target(at, {{"id", id}, {"result", json::object()}}));
    }
    if (method == "Console.enable") {
      if (script_.deaf_flood && !deaf_)
        deaf_ = from_target(at, {{"method", "Console.messageAdded"},
                                 {"params", {{"message", {{"level", "log"}, {"text", "still talking"}}}}}});
      if (const ScriptPage* p = find_page(at))
        for (const auto& m : p->console)
          out.push_back(from_target(at, {{"method", "Console.messageAdded"},
                                         {"params", {{"message", {{"source", "console-api"}, {"level", "log"},
                                                                  {"text", m}, {"url", p->url}, {"line", 1}}}}}}));
      if (const ScriptPage* p = find_page(at))
        for (std::uint64_t i = 0; i < p->flood_count; ++i)
          out.push_back(from_target(at, {{"method", "Console.messageAdded"},
                                         {"params", {{"message", {{"level", "warn"},
                                                                  {"text", std::string(p->flood_bytes, 'f')}}}}}}));
      const ScriptPage* p = find_page(at);
      if (p && events_sent_.insert({at.app_id, at.page_id}).second) {
        for (const auto& e : p->events) {
          json m = json::parse(e.json, nullptr, false);
          out.push_back(e.from_target ? from_target(at, m) : sent_data(at, m));
        }
      }
    }
    if (!at.navigated && !script_.navigate_to.empty()) {
      at.navigated = true;
      out.push_back(from_target(at, {{"method", "Page.frameNavigated"},
                                     {"params", {{"frame", {{"id", "main"}, {"url", script_.navigate_to}}}}}}));
    }
  }

  const InspectorScript& script_;
  std::function<void(std::string)> note_;
  std::map<std::string, Attached> attached_;
  std::uint64_t listings_ = 0;
  std::map<std::string, int> app_listings_;
  std::set<std::pair<std::string, std::uint64_t>> events_sent_;  // once per page and connection
  std::optional<Bytes> deaf_;
  bool slow_answer_ = false;
};

}  // namespace

awaitable<void> FakeMux::serve_service(StreamPtr stream, std::shared_ptr<Device> device, std::uint16_t port) {
  auto alive = alive_;
  auto svc = device->services.find(port);
  if (svc == device->services.end()) co_return;
  Device::Service service = svc->second;
  note("service:" + service.name);
  if (device->spec.service_tls) {
    StreamPtr tls = co_await serve_tls(stream, *device, service.host);
    if (!tls) co_return;
    stream = std::move(tls);
  }
  ++open_services_[device->spec.udid];
  struct Served {
    std::shared_ptr<bool> alive;
    int& open;
    ~Served() {
      if (*alive) --open;
    }
  } served{alive, open_services_[device->spec.udid]};
  Inspector inspector(device->spec.inspector, [this](std::string s) { note(std::move(s)); });
  for (;;) {
    auto f = co_await read_plist_frame(*stream);
    if (!f || !*alive || !device->attached) co_return;
    std::string selector = text(*f, "__selector");
    note("wir:" + selector);
    const plist::Value* arg = f->find("__argument");
    plist::Dict empty;
    auto replies = inspector.on_frame(selector, arg && arg->as_dict() ? *arg->as_dict() : empty);
    if (auto hold = inspector.hold(); hold.count() > 0) {
      asio::steady_timer t(stream->get_executor(), hold);
      co_await t.async_wait(async::as_result);
      if (!*alive) co_return;
    }
    for (const auto& b : replies) {
      bool ok = co_await write_bytes(*stream, b);
      if (!ok) co_return;
    }
    if (const auto& m = inspector.deaf()) {
      while (*alive && device->attached) {
        bool ok = co_await write_bytes(*stream, *m);
        if (!ok) co_return;
      }
      co_return;
    }
  }
}

}  // namespace kelvo::fake
