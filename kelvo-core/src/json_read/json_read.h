#pragma once
// Typed reading of JSON values: request parameters, rules and edits read into plain structs.
//
// A struct is read from an object (keys matched exactly, unknown keys skipped, the first
// missing required field in field order reported) or from an array of its field values in
// field order. Every fault gives one description text, sent to the client unchanged.
//
// Usage:
//
//   struct ProbeParams {
//     std::string host;
//     std::uint16_t port = 0;
//     std::optional<std::string> sni;
//     bool verbose = false;
//   };
//
//   const kelvo::json_read::Reader<ProbeParams>& probe_reader() {
//     static const auto r = kelvo::json_read::Reader<ProbeParams>("ProbeParams")
//                               .required("host", &ProbeParams::host)
//                               .required("port", &ProbeParams::port)
//                               .optional("sni", &ProbeParams::sni)      // absent or null: none
//                               .defaulted("verbose", &ProbeParams::verbose);  // absent: member's default
//     return r;
//   }
//
//   auto res = probe_reader().read(params);   // Result<ProbeParams>
//   if (!res) return bad_params(res.error());
//   use(res->host);
//
// Member types read by themselves: std::string, every integer type (named u8..u64 and
// i8..i64 in errors), bool, nlohmann::json (any value), json_read::HeaderPair, std::vector<X> and
// std::optional<X> of those. For a nested struct, or a value with its own rules (a tagged
// union, an enum text), pass a value reader as the third argument: any callable
// `bool(const nlohmann::json&, T&, std::string& error)`. A Reader<T> is itself one, and
// `json_read::each(r)` reads an array whose elements `r` reads:
//
//   .required("rules", &P::rules, kelvo::json_read::each(rule_reader()))
//   .optional("edited", &P::edited, edit_reader())   // member std::optional<Edit>
//
// Fields must be listed with the required ones first (the array form relies on it).
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/result.h"

namespace kelvo::json_read {

using Json = nlohmann::json;

// A [name, value] header as it travels on the socket.
using HeaderPair = std::pair<std::string, std::string>;

// A record, or the fault's description. The error is a plain text, so read the record with *
// or -> once the result is checked (value() has no thrower for it).
template <class T>
using Result = async::TextResult<T>;

// --- Description texts, for value readers written elsewhere ---

// What was met: "null", "boolean `true`", "integer `5`", "floating point `7.0`",
// "string \"x\"", "sequence", "map".
std::string unexpected(const Json& met);
// "invalid type: <met>, expected <expected>"
std::string invalid_type(const Json& met, std::string_view expected);
// "invalid value: <met>, expected <expected>"
std::string invalid_value(const Json& met, std::string_view expected);
// "missing field `<key>`"
std::string missing_field(std::string_view key);
// "invalid length <n>, expected <expected>"
std::string invalid_length(std::size_t n, std::string_view expected);

// --- Value readers of the plain types ---

bool read_value(const Json& j, std::string& out, std::string& err);
bool read_value(const Json& j, bool& out, std::string& err);
bool read_value(const Json& j, Json& out, std::string& err);
bool read_value(const Json& j, HeaderPair& out, std::string& err);

namespace detail {
template <class I>
constexpr const char* int_name() {
  constexpr bool s = std::is_signed_v<I>;
  if constexpr (sizeof(I) == 1) return s ? "i8" : "u8";
  else if constexpr (sizeof(I) == 2) return s ? "i16" : "u16";
  else if constexpr (sizeof(I) == 4) return s ? "i32" : "u32";
  else return s ? "i64" : "u64";
}
// Integers are taken only from integral JSON numbers; anything out of range is an invalid value.
bool read_integer(const Json& j, std::int64_t min, std::uint64_t max, const char* name,
                  std::uint64_t& as_unsigned, std::int64_t& as_signed, std::string& err);
}  // namespace detail

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
bool read_value(const Json& j, I& out, std::string& err) {
  std::uint64_t u = 0;
  std::int64_t s = 0;
  if (!detail::read_integer(j, static_cast<std::int64_t>(std::numeric_limits<I>::min()),
                            static_cast<std::uint64_t>(std::numeric_limits<I>::max()),
                            detail::int_name<I>(), u, s, err))
    return false;
  out = j.is_number_unsigned() ? static_cast<I>(u) : static_cast<I>(s);
  return true;
}

template <class T>
bool read_value(const Json& j, std::vector<T>& out, std::string& err);
template <class T>
bool read_value(const Json& j, std::optional<T>& out, std::string& err);

// The plain reader of a member type, as a callable.
template <class T>
struct Plain {
  bool operator()(const Json& j, T& out, std::string& err) const { return read_value(j, out, err); }
};

// Reads an array whose elements `elem` reads; the first failing element's error stands.
template <class ElemReader>
auto each(ElemReader elem) {
  return [elem = std::move(elem)]<class T>(const Json& j, std::vector<T>& out, std::string& err) {
    if (!j.is_array()) {
      err = invalid_type(j, "a sequence");
      return false;
    }
    out.clear();
    out.reserve(j.size());
    for (const auto& e : j) {
      T v{};
      if (!elem(e, v, err)) return false;
      out.push_back(std::move(v));
    }
    return true;
  };
}

template <class T>
bool read_value(const Json& j, std::vector<T>& out, std::string& err) {
  return each(Plain<T>{})(j, out, err);
}

template <class T>
bool read_value(const Json& j, std::optional<T>& out, std::string& err) {
  if (j.is_null()) {
    out.reset();
    return true;
  }
  T v{};
  if (!read_value(j, v, err)) return false;
  out = std::move(v);
  return true;
}

// --- Records ---

template <class Rec>
class Reader {
 public:
  // `name` is the struct's type name; errors call it "struct <name>".
  explicit Reader(std::string_view name) : name_("struct " + std::string(name)) {}

  // Absent: "missing field" (object) or "invalid length" (array).
  template <class M, class R = Plain<M>>
  Reader& required(std::string key, M Rec::*member, R read = {}) {
    add(std::move(key), Kind::required, member, std::move(read));
    return *this;
  }
  // Absent: the value the struct's default constructor gave. Null is still a type error.
  template <class M, class R = Plain<M>>
  Reader& defaulted(std::string key, M Rec::*member, R read = {}) {
    add(std::move(key), Kind::defaulted, member, std::move(read));
    return *this;
  }
  // Absent or null: none. `read` reads the inner value.
  template <class M, class R = Plain<M>>
  Reader& optional(std::string key, std::optional<M> Rec::*member, R read = {}) {
    fields_.push_back(Field{std::move(key), Kind::optional,
                            [member, read = std::move(read)](const Json& j, Rec& rec, std::string& err) {
                              if (j.is_null()) {
                                (rec.*member).reset();
                                return true;
                              }
                              M v{};
                              if (!read(j, v, err)) return false;
                              rec.*member = std::move(v);
                              return true;
                            }});
    return *this;
  }

  Result<Rec> read(const Json& j) const {
    Rec rec{};
    std::string err;
    // Tagged: a record whose first member is a string could be built from the text too.
    if (!read_into(j, rec, err)) return Result<Rec>(async::in_place_error, std::move(err));
    return Result<Rec>(async::in_place_value, std::move(rec));
  }

  // As a value reader, for structs nested in other structs.
  bool operator()(const Json& j, Rec& out, std::string& err) const { return read_into(j, out, err); }

  const std::string& name() const { return name_; }

 private:
  enum class Kind { required, defaulted, optional };
  struct Field {
    std::string key;
    Kind kind;
    std::function<bool(const Json&, Rec&, std::string&)> read;
  };

  template <class M, class R>
  void add(std::string key, Kind kind, M Rec::*member, R read) {
    fields_.push_back(Field{std::move(key), kind,
                            [member, read = std::move(read)](const Json& j, Rec& rec, std::string& err) {
                              return read(j, rec.*member, err);
                            }});
  }

  bool read_into(const Json& j, Rec& rec, std::string& err) const {
    if (j.is_object()) return read_object(j, rec, err);
    if (j.is_array()) return read_array(j, rec, err);
    err = invalid_type(j, name_);
    return false;
  }

  bool read_object(const Json& j, Rec& rec, std::string& err) const {
    std::vector<bool> seen(fields_.size(), false);
    // The object's keys come sorted, so faults are found in key order.
    for (auto it = j.begin(); it != j.end(); ++it) {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].key != it.key()) continue;
        if (!fields_[i].read(it.value(), rec, err)) return false;
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen[i] && fields_[i].kind == Kind::required) {
        err = missing_field(fields_[i].key);
        return false;
      }
    }
    return true;
  }

  bool read_array(const Json& j, Rec& rec, std::string& err) const {
    std::size_t n = j.size();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i >= n) {
        if (fields_[i].kind == Kind::required) {
          err = invalid_length(n, size_text());
          return false;
        }
        continue;
      }
      if (!fields_[i].read(j[i], rec, err)) return false;
    }
    if (n > fields_.size()) {
      err = invalid_length(n, "fewer elements in array");
      return false;
    }
    return true;
  }

  std::string size_text() const {
    return name_ + " with " + std::to_string(fields_.size()) + (fields_.size() == 1 ? " element" : " elements");
  }

  std::string name_;
  std::vector<Field> fields_;
};

}  // namespace kelvo::json_read
