#pragma once
// The rule types the front-end pushes: plain values owned by their tables, handed out as
// copies. Their JSON readers are in rules/rule_readers.h.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rules/matcher.h"

namespace re2 {
class RE2;
}

namespace kelvo::rules {

// One replacement in a response body.
struct BodyReplace {
  std::string find;
  std::string replace;
  bool regex = false;
  bool replace_all = true;
  // The pattern of a regex replacement, compiled once by compile_pattern and shared by every
  // copy; null when it does not compile, and such a replacement is skipped.
  std::shared_ptr<const re2::RE2> compiled;
};

// Compiles the pattern of a regex replacement (nothing for a literal one).
void compile_pattern(BodyReplace& r);

// One rewrite action, tagged by "kind" on the wire. Only the fields of its kind are used:
// `name` for the header kinds, `value` for set and add, `status` for SetStatus, `body` for
// ReplaceResponseBody.
struct RewriteAction {
  enum class Kind {
    SetRequestHeader,
    AddRequestHeader,
    RemoveRequestHeader,
    SetResponseHeader,
    AddResponseHeader,
    RemoveResponseHeader,
    SetStatus,
    ReplaceResponseBody,
  };
  Kind kind = Kind::SetRequestHeader;
  std::string name;
  std::string value;
  std::uint16_t status = 0;
  BodyReplace body;
};

struct RewriteRule {
  std::string id;
  Matcher matcher;
  std::vector<RewriteAction> actions;  // in the order of application
  bool enabled = true;
};

struct MapLocalRule {
  std::string id;
  Matcher matcher;
  std::string file_path;
  std::uint16_t status_code = 200;
  std::optional<std::string> content_type_override;
  bool enabled = true;
};

struct BreakpointRule {
  std::string id;
  Matcher matcher;
  bool break_on_request = false;
  bool break_on_response = false;
  bool enabled = true;
};

// The upstream certificate policy of a mapping, tagged by "mode" on the wire.
struct TlsMode {
  enum class Mode { Pin, Insecure };
  Mode mode = Mode::Insecure;
  std::string pinned_cert_sha256;  // Pin only
};

struct Mapping {
  std::string id;
  std::string domain;
  std::string upstream;  // absolute http or https URI; its path is not used
  std::optional<TlsMode> tls;
  bool enabled = true;
};

}  // namespace kelvo::rules
