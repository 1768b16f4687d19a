#include "wir/plist_value.h"

#include <algorithm>

namespace wir::plist {

const Value* Dict::find(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

std::optional<Value> Dict::take(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) return std::nullopt;
  Value v = std::move(it->value);
  entries_.erase(it);
  return v;
}

Dict& Dict::set(std::string key, Value value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return *this;
    }
  }
  entries_.push_back({std::move(key), std::move(value)});
  return *this;
}

bool Dict::operator==(const Dict& other) const { return entries_ == other.entries_; }

}  // namespace wir::plist
