#include "mcp/json_util.h"

#include "text/utf8.h"
#include "text/white_space.h"

namespace kelvo::mcp {
namespace {

// Deeper values are refused: copying and writing a value recurse once per level, so a
// hostile line nested a million deep would otherwise overflow the stack.
constexpr std::size_t kMaxDepth = 128;

// The DOM builder of the library, with its fault kept as text instead of thrown.
class QuietDomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  QuietDomParser(Json& root, std::string& error) : Base(root, false), error_(error) {}

  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_object() { return --depth_, Base::end_object(); }
  bool end_array() { return --depth_, Base::end_array(); }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    // Drop the library's "[json.exception.parse_error.N] parse error " tag; keep the rest.
    std::string_view what = ex.what();
    if (what.starts_with('[')) {
      if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    if (what.starts_with("parse error ")) what.remove_prefix(12);
    error_ = what;
    return false;
  }

 private:
  bool enter() {
    if (++depth_ <= kMaxDepth) return true;
    error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }

  std::string& error_;
  std::size_t depth_ = 0;
};

}  // namespace

ParsedJson parse_json(std::string_view text) {
  Json root;
  std::string error;
  QuietDomParser sax(root, error);
  // Tagged: a JSON value and a text convert into each other.
  if (Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true))
    return ParsedJson(async::in_place_value, std::move(root));
  if (error.empty()) error = "invalid JSON";
  return ParsedJson(async::in_place_error, std::move(error));
}

std::string dump_compact(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& v) {
  return v.dump(2, ' ', false, Json::error_handler_t::replace);
}

bool is_plain_uint(const Json& v) { return v.is_number_unsigned(); }

const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool is_blank(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = text::decode_utf8(s, i, cp);
    if (n == 0 || !kelvo::text::is_white_space(cp)) return false;
    i += n;
  }
  return true;
}

}  // namespace kelvo::mcp
