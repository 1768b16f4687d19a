#include "wir/plist_value.h"

#include <algorithm>

namespace kelvo::wir::plist {

std::ptrdiff_t Dict::position(std::string_view key) const {
  if (!index_.empty()) {
    auto it = index_.find(key);
    return it == index_.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  }
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].key == key) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

void Dict::build_index() {
  index_.clear();
  index_.reserve(entries_.size() * 2);
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
}

const Value* Dict::find(std::string_view key) const {
  auto at = position(key);
  return at < 0 ? nullptr : &entries_[static_cast<std::size_t>(at)].value;
}

std::optional<Value> Dict::take(std::string_view key) {
  auto at = position(key);
  if (at < 0) return std::nullopt;
  Value v = std::move(entries_[static_cast<std::size_t>(at)].value);
  entries_.erase(entries_.begin() + at);
  // Positions after the taken entry moved down by one.
  if (entries_.size() >= kIndexFrom) build_index();
  else index_.clear();
  return v;
}

Dict& Dict::set(std::string key, Value value) {
  auto at = position(key);
  if (at >= 0) {
    entries_[static_cast<std::size_t>(at)].value = std::move(value);
    return *this;
  }
  entries_.push_back({std::move(key), std::move(value)});
  if (!index_.empty()) index_.emplace(entries_.back().key, entries_.size() - 1);
  else if (entries_.size() >= kIndexFrom) build_index();
  return *this;
}

bool Dict::operator==(const Dict& other) const { return entries_ == other.entries_; }

}  // namespace kelvo::wir::plist
