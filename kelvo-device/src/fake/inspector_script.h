#pragma once
// What the fake Web Inspector service of a device shows: applications with pages, and how an
// attached page answers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake {

struct ScriptPage {
  std::uint64_t id = 1;
  std::string title;
  std::string url;
  std::string type = "WIRTypeWeb";
  std::vector<std::string> console;  // messages logged once the page is attached
};

struct ScriptApp {
  std::string id;  // "PID:123"
  std::string bundle_id;
  std::string name;
  bool is_proxy = false;
  std::vector<ScriptPage> pages;
};

struct InspectorScript {
  std::vector<ScriptApp> apps;
  // Answers to "Runtime.evaluate" by expression; an expression not listed evaluates to its
  // own text as a string, and one mapped to nothing never answers.
  std::vector<std::pair<std::string, std::optional<std::string>>> answers;  // JSON of "result"
  std::string navigate_to;  // when set, an attached page navigates here after its first command
};

}  // namespace fake
