#include "masking/json_body.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "masking/credential_names.h"
#include "masking/masking.h"

namespace kelvo::masking {
namespace {

using nlohmann::json;

// Syntax only: the values are not kept. The library's parser keeps its own stack, so deep
// nesting cannot overflow ours.
struct SyntaxCheck : nlohmann::json_sax<json> {
  std::size_t error_at = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    error_at = position;
    return false;
  }
};

// One value, or with `cut` a value that only the end of the text interrupts. The parser
// reports a fault that the end of the text caused one position past the text.
bool is_json(std::string_view text, bool cut) {
  SyntaxCheck check;
  if (json::sax_parse(text.begin(), text.end(), &check)) return true;
  return cut && check.error_at > text.size();
}

// The end of the string token that starts at `open` (its closing quote included), or the end of
// the text when the text ends inside it.
std::size_t string_end(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The text a string token stands for. A token that the end of the text cut off is closed first,
// dropping an escape cut in half.
std::string decode_string(std::string_view token) {
  const bool closed_token = token.size() >= 2 && token.back() == '"';
  const std::string_view inner = token.substr(1, closed_token ? token.size() - 2 : std::string_view::npos);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  std::string closed = "\"" + std::string(inner) + "\"";
  for (;;) {
    json v = json::parse(closed, nullptr, false);
    if (v.is_string()) return v.get<std::string>();
    const auto slash = closed.rfind('\\');
    if (slash == std::string::npos || slash == 0) return {};
    closed.erase(slash);
    closed += '"';
  }
}

struct Frame {
  bool object;
  bool masked;       // everything inside is a credential's value
  bool expects_key;  // object only: the next string is a name
};

}  // namespace

std::optional<std::string> mask_json_members(std::string_view text, bool cut) {
  if (!is_json(text, cut)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  std::vector<Frame> stack;
  bool next_masked = false;  // the value about to come belongs to a credential
  std::size_t copied = 0;    // text before this has been written out
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      stack.push_back({c == '{', next_masked, c == '{'});
      next_masked = c == '[' && stack.back().masked;  // an object's first token is a name
      ++i;
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
      next_masked = false;
      ++i;
    } else if (c == ',') {
      if (!stack.empty()) {
        stack.back().expects_key = stack.back().object;
        next_masked = stack.back().masked && !stack.back().object;
      }
      ++i;
    } else if (c == '"') {
      const std::size_t end = string_end(text, i);
      const std::string_view token = text.substr(i, end - i);
      Frame* top = stack.empty() ? nullptr : &stack.back();
      if (top && top->object && top->expects_key) {
        top->expects_key = false;
        next_masked = top->masked || is_credential_name(decode_string(token));
      } else if (next_masked) {
        out.append(text.substr(copied, i - copied));
        out += json(mask_secret(decode_string(token))).dump(-1, ' ', false, json::error_handler_t::replace);
        copied = end;
        next_masked = false;
      }
      i = end;
    } else {
      // ":", white space, or a number or literal, which are never masked; after a value in an
      // array of a credential the next element is one too (set again at the ",").
      if (c != ':' && c != ' ' && c != '\t' && c != '\n' && c != '\r') next_masked = false;
      ++i;
    }
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace kelvo::masking
