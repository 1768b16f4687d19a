#pragma once
// The inspector events of an attached page that feed its console: messages, clearing and
// main-frame navigation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace kelvo::wir {

namespace page_ev {
struct ConsoleMessage {
  int level = 1;  // 0 debug, 1 log, 2 info, 3 warn, 4 error
  std::string text;
  std::optional<std::string> url;
  std::optional<std::uint64_t> line;
};
struct FrameNavigated {
  std::string url;
};
struct MessagesCleared {};
}  // namespace page_ev

using PageEvent = std::variant<page_ev::ConsoleMessage, page_ev::FrameNavigated, page_ev::MessagesCleared>;

std::optional<PageEvent> parse_page_event(std::string_view method, const nlohmann::json& params);

}  // namespace kelvo::wir
