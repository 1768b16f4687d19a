#pragma once
// Property-list values as the library hands them around: dictionaries keep the order in which
// their entries were read or inserted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace kelvo::wir {

using Bytes = std::vector<std::uint8_t>;

namespace plist {

class Value;
struct DictEntry;
using Array = std::vector<Value>;

// Special members are defined below DictEntry, once the entry type is complete.
class Dict {
 public:
  using Entry = DictEntry;

  Dict();
  Dict(const Dict&);
  Dict(Dict&&) noexcept;
  Dict& operator=(const Dict&);
  Dict& operator=(Dict&&) noexcept;
  ~Dict();

  const Value* find(std::string_view key) const;
  // Removes the entry and returns its value.
  std::optional<Value> take(std::string_view key);
  // Replaces the value of an existing key in place, else appends.
  Dict& set(std::string key, Value value);

  std::size_t size() const;
  bool empty() const;
  const std::vector<Entry>& entries() const { return entries_; }

  bool operator==(const Dict& other) const;

 private:
  // Past this many entries a key is found through an index: a device's listing of many pages
  // would otherwise cost a pass over the entries for every key read.
  static constexpr std::size_t kIndexFrom = 32;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::ptrdiff_t position(std::string_view key) const;
  void build_index();

  std::vector<Entry> entries_;
  // Key to position in entries_; empty below kIndexFrom entries.
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

// An integer by its 64-bit pattern: the reader gives negative values in two's complement.
struct Integer {
  std::uint64_t bits = 0;
  bool operator==(const Integer&) const = default;
};
struct Real {
  double value = 0;
  bool operator==(const Real&) const = default;
};
struct Date {
  double seconds_since_2001 = 0;
  bool operator==(const Date&) const = default;
};
struct Uid {
  std::uint64_t value = 0;
  bool operator==(const Uid&) const = default;
};

class Value {
 public:
  using Storage = std::variant<Dict, Array, std::string, Integer, Real, bool, Bytes, Date, Uid>;

  Value() : v_(Dict{}) {}
  Value(Dict d) : v_(std::move(d)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Integer i) : v_(i) {}
  Value(Real r) : v_(r) {}
  Value(bool b) : v_(b) {}
  // A bare number would otherwise turn into a boolean: use Value::uint or Integer.
  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  Value(T) = delete;
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Date d) : v_(d) {}
  Value(Uid u) : v_(u) {}

  static Value uint(std::uint64_t v) { return Integer{v}; }

  const Dict* as_dict() const { return std::get_if<Dict>(&v_); }
  Dict* as_dict() { return std::get_if<Dict>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Integer* as_integer() const { return std::get_if<Integer>(&v_); }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const Bytes* as_data() const { return std::get_if<Bytes>(&v_); }

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  Storage v_;
};

struct DictEntry {
  std::string key;
  Value value;
  bool operator==(const DictEntry&) const = default;
};

inline Dict::Dict() = default;
inline Dict::Dict(const Dict&) = default;
inline Dict::Dict(Dict&&) noexcept = default;
inline Dict& Dict::operator=(const Dict&) = default;
inline Dict& Dict::operator=(Dict&&) noexcept = default;
inline Dict::~Dict() = default;
inline std::size_t Dict::size() const { return entries_.size(); }
inline bool Dict::empty() const { return entries_.empty(); }

}  // namespace plist
}  // namespace kelvo::wir
