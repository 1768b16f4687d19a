#include "json_read/json_read.h"

#include <array>
#include <cstdio>

namespace kelvo::json_read {
namespace {

// Debug-style quoting of a text that was met: readable, one line, never raw control bytes.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

// The shortest digits that read back as `d`, written out without an exponent and always
// with a decimal point (1e2 gives "100.0", 2^64 gives "18446744073709552000.0").
std::string float_text(double d) {
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  if (ec != std::errc()) return std::to_string(d);
  std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  auto e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // inf, nan
  std::string out;
  std::string_view mant = sci.substr(0, e);
  if (!mant.empty() && mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string unexpected(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(j.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(j.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(j.get<double>()) + "`";
    case Json::value_t::string: return "string " + quote_text(j.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "unit value";
  }
  return "unit value";
}

std::string invalid_type(const Json& met, std::string_view expected) {
  return "invalid type: " + unexpected(met) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& met, std::string_view expected) {
  return "invalid value: " + unexpected(met) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

bool read_value(const Json& j, std::string& out, std::string& err) {
  if (!j.is_string()) {
    err = invalid_type(j, "a string");
    return false;
  }
  out = j.get_ref<const std::string&>();
  return true;
}

bool read_value(const Json& j, bool& out, std::string& err) {
  if (!j.is_boolean()) {
    err = invalid_type(j, "a boolean");
    return false;
  }
  out = j.get<bool>();
  return true;
}

bool read_value(const Json& j, Json& out, std::string&) {
  out = j;
  return true;
}

bool read_value(const Json& j, HeaderPair& out, std::string& err) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  if (!j.is_array()) {
    err = invalid_type(j, kTuple);
    return false;
  }
  if (j.size() < 1) {
    err = invalid_length(0, kTuple);
    return false;
  }
  if (!read_value(j[0], out.first, err)) return false;
  if (j.size() < 2) {
    err = invalid_length(1, kTuple);
    return false;
  }
  if (!read_value(j[1], out.second, err)) return false;
  if (j.size() > 2) {
    err = invalid_length(j.size(), "fewer elements in array");
    return false;
  }
  return true;
}

namespace detail {

bool read_integer(const Json& j, std::int64_t min, std::uint64_t max, const char* name,
                  std::uint64_t& as_unsigned, std::int64_t& as_signed, std::string& err) {
  if (j.is_number_unsigned()) {
    as_unsigned = j.get<std::uint64_t>();
    if (as_unsigned > max) {
      err = invalid_value(j, name);
      return false;
    }
    return true;
  }
  if (j.is_number_integer()) {
    as_signed = j.get<std::int64_t>();
    if (as_signed < min || (as_signed >= 0 && static_cast<std::uint64_t>(as_signed) > max)) {
      err = invalid_value(j, name);
      return false;
    }
    return true;
  }
  err = invalid_type(j, name);
  return false;
}

}  // namespace detail
}  // namespace kelvo::json_read
