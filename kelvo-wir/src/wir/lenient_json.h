#pragma once
// Lenient reads from inspector JSON: a missing member, or a member of a non-object, is null.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvo::wir::lenient_json {

inline const nlohmann::json& member(const nlohmann::json& v, const char* key) {
  static const nlohmann::json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

// The member when it is a string, else empty text.
inline std::string text_member(const nlohmann::json& v, const char* key) {
  const nlohmann::json& m = member(v, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

// True for integers that are zero or more (not for fractional numbers).
inline bool is_non_negative_integer(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

}  // namespace kelvo::wir::lenient_json
