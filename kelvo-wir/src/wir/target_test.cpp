#include "wir/target.h"

#include <gtest/gtest.h>

#include "wir/console.h"

namespace kelvo::wir {
namespace {

using nlohmann::json;

Bytes bytes(const json& v) {
  std::string s = v.dump();
  return Bytes(s.begin(), s.end());
}

json decoded(const Bytes& b) { return json::parse(b.begin(), b.end()); }

json created(const std::string& id, bool provisional = false) {
  return {{"method", "Target.targetCreated"},
          {"params", {{"targetInfo", {{"targetId", id}, {"type", "page"}, {"isProvisional", provisional}}}}}};
}
json destroyed(const std::string& id) { return {{"method", "Target.targetDestroyed"}, {"params", {{"targetId", id}}}}; }
json committed(const std::string& old_id, const std::string& new_id) {
  return {{"method", "Target.didCommitProvisionalTarget"},
          {"params", {{"oldTargetId", old_id}, {"newTargetId", new_id}}}};
}
json from_target(const std::string& id, const json& inner) {
  return {{"method", "Target.dispatchMessageFromTarget"}, {"params", {{"targetId", id}, {"message", inner.dump()}}}};
}

TEST(TargetMux, NoTargetRefusesCommandsAndUsesNoIds) {
  TargetMux mux;
  auto r = mux.wrap_command(false, "Runtime.enable", json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "wir malformed frame: no target");
  EXPECT_FALSE(mux.bootstrap_commands().has_value());
  mux.on_socket_data(bytes(created("A")));
  auto first = mux.wrap_command(false, "Runtime.enable", json::object());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first.value().inner_id, 1u);
}

TEST(TargetMux, WrapsForTheCurrentTargetWithSortedKeys) {
  TargetMux mux;
  mux.on_socket_data(bytes(created("A")));
  auto c = mux.wrap_command(false, "Runtime.enable", json::object());
  ASSERT_TRUE(c.has_value());
  std::string text(c.value().bytes.begin(), c.value().bytes.end());
  EXPECT_EQ(text,
            R"({"id":1,"method":"Target.sendMessageToTarget","params":{"message":"{\"id\":1,\"method\":\"Runtime.enable\",\"params\":{}}","targetId":"A"}})");
  auto second = mux.wrap_command(true, "Runtime.evaluate", {{"expression", "1"}, {"returnByValue", true}});
  EXPECT_EQ(second.value().inner_id, 2u);
  json outer = decoded(second.value().bytes);
  EXPECT_EQ(outer["id"], 2);
  EXPECT_EQ(json::parse(outer["params"]["message"].get<std::string>()),
            (json{{"id", 2}, {"method", "Runtime.evaluate"}, {"params", {{"expression", "1"}, {"returnByValue", true}}}}));
}

TEST(TargetMux, BootstrapsEachNewTargetOnce) {
  TargetMux mux;
  mux.on_socket_data(bytes(created("A")));
  EXPECT_TRUE(mux.needs_bootstrap());
  auto cmds = mux.bootstrap_commands();
  ASSERT_TRUE(cmds.has_value());
  ASSERT_EQ(cmds.value().size(), 5u);
  const char* methods[] = {"Inspector.enable", "Console.enable", "Runtime.enable", "Page.enable", "Inspector.initialized"};
  for (int i = 0; i < 5; ++i) {
    json inner = json::parse(decoded(cmds.value()[i])["params"]["message"].get<std::string>());
    EXPECT_EQ(inner["id"], i + 1);
    EXPECT_EQ(inner["method"], methods[i]);
    EXPECT_EQ(inner["params"], json::object());
  }
  EXPECT_FALSE(mux.needs_bootstrap());
  mux.wrap_command(true, "Runtime.evaluate", json::object());
  mux.wrap_command(true, "Runtime.evaluate", json::object());
  EXPECT_EQ(mux.eval_pending_len(), 2u);

  // A provisional target does not take over until it is committed.
  EXPECT_TRUE(std::holds_alternative<target_ev::Created>(mux.on_socket_data(bytes(created("B", true)))));
  EXPECT_EQ(mux.current_target(), "A");
  auto c = mux.on_socket_data(bytes(committed("A", "B")));
  ASSERT_TRUE(std::holds_alternative<target_ev::Committed>(c));
  EXPECT_EQ(mux.current_target(), "B");
  EXPECT_TRUE(mux.needs_bootstrap());
}

// A scripted session: each step is a message from the device and what the mux makes of it.
TEST(TargetMux, ScriptedTargetSequence) {
  TargetMux mux;
  mux.on_socket_data(bytes(created("A")));
  mux.bootstrap_commands();  // inner ids 1..5
  auto eval = mux.wrap_command(true, "Runtime.evaluate", json::object());  // inner id 6
  mux.on_socket_data(bytes(created("B", true)));
  mux.on_socket_data(bytes(committed("A", "B")));

  struct Step {
    const char* what;
    json message;
    int expected_index;  // TargetEvent alternative
  };
  using std::variant_npos;
  Step steps[] = {
      {"event of the gone target", from_target("A", {{"method", "Console.messageAdded"}}), 5},
      {"reply from the gone target is still routed", from_target("A", {{"id", 6}, {"result", {{"value", 3}}}}), 3},
      {"same reply again is no longer pending", from_target("B", {{"id", 6}, {"result", {}}}), 5},
      {"event of the current target", from_target("B", {{"method", "Console.messageAdded"}, {"params", {{"x", 1}}}}), 4},
      {"event without a target id", from_target("", {{"method", "Page.frameNavigated"}}), 4},
      {"negative id is an event", from_target("B", {{"id", -3}, {"method", "Console.messagesCleared"}}), 4},
      {"reply with id and method is a reply", from_target("B", {{"id", 1}, {"method", "x"}}), 3},
      {"never issued id", from_target("B", {{"id", 99}}), 5},
      {"event without method", from_target("B", {{"params", {}}}), 5},
      {"message not a string", {{"method", "Target.dispatchMessageFromTarget"}, {"params", {{"message", 5}}}}, 5},
      {"unknown method", {{"method", "Target.somethingElse"}}, 5},
      {"destroy current", destroyed("B"), 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(static_cast<int>(mux.on_socket_data(bytes(s.message)).index()), s.expected_index);
  }
  EXPECT_FALSE(mux.current_target());
  EXPECT_FALSE(mux.wrap_command(false, "Runtime.enable", json::object()).has_value());
  EXPECT_TRUE(std::holds_alternative<target_ev::Ignored>(mux.on_socket_data(Bytes{'n', 'o', 't'})));
  mux.on_socket_data(bytes(created("C")));
  EXPECT_EQ(mux.current_target(), "C");
}

TEST(TargetMux, ReplyCarriesResultErrorAndEvalFlag) {
  TargetMux mux;
  mux.on_socket_data(bytes(created("A")));
  auto id = mux.wrap_command(true, "Runtime.evaluate", json::object()).value().inner_id;
  auto other = mux.wrap_command(true, "Runtime.evaluate", json::object()).value().inner_id;
  auto r = mux.on_socket_data(bytes(from_target("A", {{"id", id}, {"error", {{"message", "boom"}}}})));
  ASSERT_TRUE(std::holds_alternative<target_ev::Reply>(r));
  auto& reply = std::get<target_ev::Reply>(r);
  EXPECT_TRUE(reply.is_eval);
  EXPECT_TRUE(reply.result.is_null());
  EXPECT_EQ(reply.error, (json{{"message", "boom"}}));
  mux.drop_pending(other);
  EXPECT_TRUE(std::holds_alternative<target_ev::Ignored>(mux.on_socket_data(bytes(from_target("A", {{"id", other}})))));
}

TEST(TargetMux, CreatedWithoutIdAdoptsEmptyTarget) {
  TargetMux mux;
  mux.on_socket_data(bytes({{"method", "Target.targetCreated"}, {"params", {{"targetInfo", json::object()}}}}));
  EXPECT_EQ(mux.current_target(), "");
  EXPECT_EQ(decoded(mux.wrap_command(false, "x", json::object()).value().bytes)["params"]["targetId"], "");
}

TEST(TargetMux, OverDeepMessagesAreIgnored) {
  TargetMux mux;
  std::string deep = R"({"method":"Target.targetCreated","params":)" + std::string(100000, '[') + "]";
  EXPECT_TRUE(std::holds_alternative<target_ev::Ignored>(mux.on_socket_data(Bytes(deep.begin(), deep.end()))));
  EXPECT_FALSE(mux.current_target());
}

TEST(PageEvents, ConsoleMessages) {
  struct Case {
    json params;
    int level;
    std::string text;
    std::optional<std::string> url;
    std::optional<std::uint64_t> line;
  };
  Case cases[] = {
      {{{"message", {{"level", "warning"}, {"text", "t"}, {"url", "u"}, {"line", 4}}}}, 3, "t", "u", 4},
      {{{"message", {{"level", "Warn"}}}}, 1, "", std::nullopt, std::nullopt},
      {nullptr, 1, "", std::nullopt, std::nullopt},
      {{{"message", {{"level", "debug"}, {"line", -1}}}}, 0, "", std::nullopt, std::nullopt},
      {{{"message", {{"level", "error"}, {"line", 2.5}, {"url", 3}}}}, 4, "", std::nullopt, std::nullopt},
      {{{"message", {{"level", "info"}, {"text", 7}}}}, 2, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto e = parse_page_event("Console.messageAdded", c.params);
    ASSERT_TRUE(e && std::holds_alternative<page_ev::ConsoleMessage>(*e));
    const auto& m = std::get<page_ev::ConsoleMessage>(*e);
    EXPECT_EQ(m.level, c.level);
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.url, c.url);
    EXPECT_EQ(m.line, c.line);
  }
}

TEST(PageEvents, ClearedAndNavigation) {
  EXPECT_TRUE(std::holds_alternative<page_ev::MessagesCleared>(*parse_page_event("Console.messagesCleared", nullptr)));
  auto main_frame = parse_page_event("Page.frameNavigated", {{"frame", {{"parentId", nullptr}, {"url", "https://x/"}}}});
  ASSERT_TRUE(main_frame);
  EXPECT_EQ(std::get<page_ev::FrameNavigated>(*main_frame).url, "https://x/");
  EXPECT_FALSE(parse_page_event("Page.frameNavigated", {{"frame", {{"parentId", ""}, {"url", "https://x/"}}}}));
  EXPECT_FALSE(parse_page_event("Page.frameNavigated", {{"frame", {{"url", 1}}}}));
  EXPECT_FALSE(parse_page_event("Runtime.executionContextCreated", json::object()));
}

}  // namespace
}  // namespace kelvo::wir
