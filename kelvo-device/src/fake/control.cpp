#include "fake/control.h"

#include <nlohmann/json.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace kelvo::fake {
namespace {

using json = nlohmann::json;

InspectorScript script_from(const json& j) {
  InspectorScript s;
  for (const auto& a : j.value("apps", json::array())) {
    std::optional<std::string> bundle;
    if (a.contains("bundle_id") && a["bundle_id"].is_string()) bundle = a["bundle_id"].get<std::string>();
    ScriptApp app{a.value("id", ""), bundle, a.value("name", ""), a.value("is_proxy", false), {}};
    for (const auto& p : a.value("pages", json::array())) {
      ScriptPage page{p.value("id", std::uint64_t{1}), p.value("title", ""), p.value("url", ""),
                      p.value("type", "WIRTypeWebPage"), p.value("console", std::vector<std::string>{}),
                      p.value("flood_count", std::uint64_t{0}), p.value("flood_bytes", std::uint64_t{0}), {}};
      for (const auto& e : p.value("events", json::array())) {
        if (e.contains("page")) page.events.push_back({true, e["page"].dump()});
        else if (e.contains("raw")) page.events.push_back({false, e["raw"].dump()});
      }
      app.pages.push_back(std::move(page));
    }
    app.disconnect_after = a.value("disconnect_after", 0);
    app.extra_pages = a.value("extra_pages", std::uint64_t{0});
    s.apps.push_back(std::move(app));
  }
  const json answers = j.value("answers", json::object());  // items() keeps a reference
  for (const auto& [expr, answer] : answers.items())
    s.answers.emplace_back(expr, answer.is_null() ? std::nullopt : std::optional<std::string>(answer.dump()));
  const json replies = j.value("replies", json::object());
  for (const auto& [expr, reply] : replies.items()) s.replies.emplace_back(expr, reply.dump());
  s.navigate_to = j.value("navigate_to", "");
  s.hostile = j.value("hostile", std::vector<std::string>{});
  s.churn = j.value("churn", false);
  s.deaf_flood = j.value("deaf_flood", false);
  s.answer_delay_ms = j.value("answer_delay_ms", std::uint64_t{0});
  return s;
}

json run(FakeMux& mux, const json& c) {
  std::string cmd = c.value("cmd", "");
  if (cmd == "attach") {
    DeviceSpec spec;
    spec.udid = c.at("udid").get<std::string>();
    spec.name = c.value("name", spec.name);
    spec.connection = c.value("connection", spec.connection);
    auto script = pair_script_from(c.value("pairing", "accept"));
    if (!script) return {{"ok", false}, {"error", "unknown pairing script"}};
    spec.pairing = *script;
    spec.pending_for = std::chrono::milliseconds(c.value("pending_ms", 2500));
    spec.session_tls = c.value("session_tls", true);
    spec.service_tls = c.value("service_tls", true);
    spec.inspector = script_from(c.value("inspector", json::object()));
    std::string udid = spec.udid;
    std::uint32_t id = mux.attach(std::move(spec));
    if (c.value("trusted", false)) mux.make_trusted_record(udid);
    return {{"ok", true}, {"device_id", id}};
  }
  if (cmd == "detach") {
    mux.detach(c.at("device_id").get<std::uint32_t>(), std::chrono::milliseconds(c.value("event_delay_ms", 0)));
    return {{"ok", true}};
  }
  if (cmd == "restart") {
    mux.restart(c.value("without", std::set<std::string>{}));
    return {{"ok", true}};
  }
  if (cmd == "delay") {
    std::string request = c.at("request").get<std::string>();
    std::chrono::milliseconds ms(c.value("ms", 0));
    if (c.value("layer", "mux") == "lockdown") mux.set_lockdown_delay(request, ms);
    else mux.set_mux_delay(request, ms);
    return {{"ok", true}};
  }
  if (cmd == "forget_hosts") {
    mux.forget_hosts(c.at("udid").get<std::string>());
    return {{"ok", true}};
  }
  if (cmd == "set_inspector") {
    mux.set_inspector(c.at("udid").get<std::string>(), script_from(c.value("inspector", json::object())));
    return {{"ok", true}};
  }
  if (cmd == "set_pairing") {
    auto script = pair_script_from(c.value("pairing", ""));
    if (!script) return {{"ok", false}, {"error", "unknown pairing script"}};
    mux.set_pairing(c.at("udid").get<std::string>(), *script);
    return {{"ok", true}};
  }
  if (cmd == "fault") {
    std::optional<Fault> f;
    if (!c.value("fault", json()).is_null()) {
      f = fault_from(c.at("fault").get<std::string>());
      if (!f) return {{"ok", false}, {"error", "unknown fault"}};
    }
    std::string request = c.at("request").get<std::string>();
    if (c.value("layer", "mux") == "lockdown") mux.set_lockdown_fault(request, f);
    else mux.set_mux_fault(request, f, c.value("times", 0));
    return {{"ok", true}};
  }
  if (cmd == "pair_record") return {{"ok", true}, {"present", mux.pair_record(c.at("udid").get<std::string>()).has_value()}};
  if (cmd == "count") return {{"ok", true}, {"count", mux.count(c.at("request").get<std::string>())}};
  if (cmd == "services") return {{"ok", true}, {"open", mux.open_services(c.at("udid").get<std::string>())}};
  if (cmd == "log") return {{"ok", true}, {"log", mux.log()}};
  if (cmd == "info") return {{"ok", true}, {"tcp_port", mux.tcp_port()}, {"buid", mux.buid()}};
  return {{"ok", false}, {"error", "unknown command"}};
}

}  // namespace

std::string handle_control(FakeMux& mux, std::string_view line) {
  json c = json::parse(line, nullptr, false);
  if (!c.is_object()) return json({{"ok", false}, {"error", "not a JSON object"}}).dump();
  try {
    return run(mux, c).dump();
  } catch (const json::exception& e) {
    return json({{"ok", false}, {"error", e.what()}}).dump();
  }
}

awaitable<void> serve_control(FakeMux& mux, asio::local::stream_protocol::acceptor& acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(async::as_result);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), [&mux, s = std::move(sock)]() mutable -> awaitable<void> {
      std::string buf;
      for (;;) {
        auto [rec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), '\n', async::as_result);
        if (rec) co_return;
        std::string answer = handle_control(mux, std::string_view(buf).substr(0, n - 1)) + "\n";
        buf.erase(0, n);
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(answer), async::as_result);
        if (wec) co_return;
      }
    }, asio::detached);
  }
}

}  // namespace kelvo::fake
