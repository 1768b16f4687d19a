#pragma once
// The request test shared by rewrite, map-local and breakpoint rules.
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::rules {

std::string default_path_prefix();

struct Matcher {
  std::string host;                   // whole host, ASCII case ignored; no port, no wildcard
  std::string path_prefix = default_path_prefix();  // byte prefix of the path, case counts
  std::optional<std::string> method{};  // none: every method; else whole, ASCII case ignored

  // Callers pass the host without its port and the path without its query.
  bool matches(std::string_view req_host, std::string_view req_path,
               std::string_view req_method) const;
};

}  // namespace kelvo::rules
