#include "wir/console.h"

#include "wir/lenient_json.h"

namespace kelvo::wir {
namespace {

using nlohmann::json;
using lenient_json::member;

int level_number(const json& level) {
  if (!level.is_string()) return 1;
  const auto& s = level.get_ref<const std::string&>();
  if (s == "debug") return 0;
  if (s == "info") return 2;
  if (s == "warn" || s == "warning") return 3;
  if (s == "error") return 4;
  return 1;
}

}  // namespace

std::optional<PageEvent> parse_page_event(std::string_view method, const json& params) {
  if (method == "Console.messageAdded") {
    const json& m = member(params, "message");
    page_ev::ConsoleMessage msg;
    msg.level = level_number(member(m, "level"));
    if (const json& text = member(m, "text"); text.is_string()) msg.text = text.get<std::string>();
    if (const json& url = member(m, "url"); url.is_string()) msg.url = url.get<std::string>();
    const json& line = member(m, "line");
    if (lenient_json::is_non_negative_integer(line))
      msg.line = line.get<std::uint64_t>();
    return msg;
  }
  if (method == "Console.messagesCleared") return page_ev::MessagesCleared{};
  if (method == "Page.frameNavigated") {
    const json& frame = member(params, "frame");
    if (const json& parent = member(frame, "parentId"); !parent.is_null()) return std::nullopt;
    if (const json& url = member(frame, "url"); url.is_string()) return page_ev::FrameNavigated{url.get<std::string>()};
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kelvo::wir
