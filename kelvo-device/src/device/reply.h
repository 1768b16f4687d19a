#pragma once
// Typed reads of reply keys: absent or mistyped values give nothing.
#include <cstdint>
#include <optional>
#include <string_view>

#include "wir/plist_value.h"

namespace kelvo::device {

inline std::optional<std::string_view> reply_text(const wir::plist::Dict& d, std::string_view key) {
  const wir::plist::Value* v = d.find(key);
  if (!v || !v->as_string()) return std::nullopt;
  return std::string_view(*v->as_string());
}

inline std::optional<std::uint64_t> reply_uint(const wir::plist::Dict& d, std::string_view key) {
  const wir::plist::Value* v = d.find(key);
  if (!v || !v->as_integer()) return std::nullopt;
  return v->as_integer()->bits;
}

inline std::optional<bool> reply_bool(const wir::plist::Dict& d, std::string_view key) {
  const wir::plist::Value* v = d.find(key);
  if (!v || !v->as_bool()) return std::nullopt;
  return *v->as_bool();
}

inline const wir::plist::Dict* reply_dict(const wir::plist::Dict& d, std::string_view key) {
  const wir::plist::Value* v = d.find(key);
  return v ? v->as_dict() : nullptr;
}

}  // namespace kelvo::device
