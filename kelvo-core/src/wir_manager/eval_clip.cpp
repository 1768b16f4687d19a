#include "wir_manager/eval_clip.h"

#include "wir_state/console_text.h"

namespace kelvo::wir_manager {
namespace {

using json = nlohmann::json;

const std::string* string_member(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Compact JSON of a member when present; objects come out with sorted keys (nlohmann's order).
std::optional<std::string> dumped_member(const json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

wir_state::EvalOutcome clipped(std::string text, bool thrown) {
  auto cut = wir_state::truncate_at_boundary(text, kMaxEvalResult);
  return wir_state::EvalOutcome{std::move(cut.text), thrown, cut.cut};
}

std::string value_text(const json& r) {
  const std::string* type = string_member(r, "type");
  if (type && *type == "string") {
    const std::string* v = string_member(r, "value");
    return v ? *v : std::string();
  }
  if (type && (*type == "number" || *type == "boolean")) return dumped_member(r, "value").value_or("");
  if (type && *type == "undefined") return "undefined";
  if (const std::string* d = string_member(r, "description")) return *d;
  if (auto v = dumped_member(r, "value")) return *v;
  return type ? *type : std::string();
}

}  // namespace

wir_state::EvalOutcome clip_eval_result(const json& v) {
  static const json kNull;
  const json& r = v.is_object() && v.contains("result") ? v["result"] : kNull;
  const bool thrown = v.is_object() && v.contains("wasThrown") && v["wasThrown"].is_boolean() &&
                      v["wasThrown"].get<bool>();
  if (thrown) {
    const std::string* d = string_member(r, "description");
    return clipped(d ? *d : std::string("Error"), true);
  }
  return clipped(value_text(r), false);
}

wir_state::EvalOutcome eval_error_outcome(const json& error) {
  const std::string* m = string_member(error, "message");
  return clipped(m ? *m : std::string("Error"), true);
}

}  // namespace kelvo::wir_manager
