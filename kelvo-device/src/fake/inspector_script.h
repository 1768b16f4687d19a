#pragma once
// What the fake Web Inspector service of a device shows: applications with pages, how an
// attached page answers, and the misbehaviour a hostile device may show.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::fake {

struct ScriptPage {
  std::uint64_t id = 1;
  std::string title;
  std::string url;
  std::string type = "WIRTypeWebPage";
  std::vector<std::string> console;  // messages logged once the page is attached
  // A flood logged once the page is attached: `flood_count` messages of `flood_bytes` bytes.
  std::uint64_t flood_count = 0;
  std::uint64_t flood_bytes = 0;
  // Inspector messages sent once per connection, after the first "Console.enable": JSON texts, either
  // from the page's target (wrapped in "Target.dispatchMessageFromTarget") or sent as they are.
  struct Event {
    bool from_target = true;
    std::string json;
  };
  std::vector<Event> events;
};

struct ScriptApp {
  std::string id;                          // "PID:123"
  std::optional<std::string> bundle_id;    // absent: the key is left out
  std::string name;
  bool is_proxy = false;
  std::vector<ScriptPage> pages;
  int disconnect_after = 0;  // when > 0: the application leaves after this many listings
  // Pages listed beyond `pages`, made up: identifiers from 100000, "https://many.test/<n>".
  std::uint64_t extra_pages = 0;
};

struct InspectorScript {
  std::vector<ScriptApp> apps;
  // Answers to "Runtime.evaluate" by expression; an expression not listed evaluates to its
  // own text as a string, and one mapped to nothing never answers.
  std::vector<std::pair<std::string, std::optional<std::string>>> answers;  // JSON of "result"
  // Whole replies by expression (the JSON object sent back beside "id"), e.g. with "error" or
  // with a "result" that holds "wasThrown"; they take precedence over `answers`.
  std::vector<std::pair<std::string, std::string>> replies;
  std::string navigate_to;  // when set, an attached page navigates here after its first command
  // Frames sent after the application list, as a hostile device would: "oversize" (a header
  // announcing 16777217 bytes), "garbage" (a payload that is no property list), "not_dict",
  // "unknown_selector".
  std::vector<std::string> hostile;
  bool churn = false;  // every listing shows its pages under new page identifiers
  // After an attached page's first "Console.enable" the service reads nothing more and sends
  // that page's console messages without end, until its connection breaks.
  bool deaf_flood = false;
  // How long a page takes to answer "Runtime.evaluate"; the service answers nothing else
  // meanwhile, as a device busy with the page.
  std::uint64_t answer_delay_ms = 0;
};

}  // namespace kelvo::fake
