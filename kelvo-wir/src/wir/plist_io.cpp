#include "wir/plist_io.h"

#include <cstdlib>
#include <memory>
#include <string_view>

#include <plist/plist.h>

#include "wir/openstep.h"
#include "wir/plist_guard.h"

namespace kelvo::wir::plist {
namespace {

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using Node = std::unique_ptr<void, PlistFree>;

struct MallocFree {
  void operator()(char* p) const { std::free(p); }
};
using CText = std::unique_ptr<char, MallocFree>;

Value from_node(plist_t n);

Dict dict_from_node(plist_t n) {
  Dict d;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(n, &it);
  std::unique_ptr<void, decltype(&std::free)> iter_guard(it, &std::free);
  for (;;) {
    char* key = nullptr;
    plist_t val = nullptr;
    plist_dict_next_item(n, it, &key, &val);
    CText key_guard(key);
    if (!val) break;
    d.set(key ? std::string(key) : std::string(), from_node(val));
  }
  return d;
}

// Recursion depth is bounded by the shape checks made before parsing.
Value from_node(plist_t n) {
  switch (plist_get_node_type(n)) {
    case PLIST_DICT:
      return dict_from_node(n);
    case PLIST_ARRAY: {
      Array a;
      std::uint32_t size = plist_array_get_size(n);
      a.reserve(size);
      for (std::uint32_t i = 0; i < size; ++i) a.push_back(from_node(plist_array_get_item(n, i)));
      return a;
    }
    case PLIST_STRING: {
      // Not plist_get_string_val: it asserts on strings that hold a NUL character.
      std::uint64_t len = 0;
      const char* s = plist_get_string_ptr(n, &len);
      return s ? std::string(s, len) : std::string();
    }
    case PLIST_KEY: {
      char* s = nullptr;
      plist_get_key_val(n, &s);
      CText g(s);
      return std::string(s ? s : "");
    }
    case PLIST_UINT: {
      std::uint64_t v = 0;
      plist_get_uint_val(n, &v);
      return Integer{v};
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(n, &v);
      return Real{v};
    }
    case PLIST_BOOLEAN: {
      std::uint8_t v = 0;
      plist_get_bool_val(n, &v);
      return v != 0;
    }
    case PLIST_DATA: {
      std::uint64_t len = 0;
      auto* b = reinterpret_cast<const std::uint8_t*>(plist_get_data_ptr(n, &len));
      return b ? Bytes(b, b + len) : Bytes();
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(n, &sec, &usec);
      return Date{sec + usec / 1e6};
    }
    case PLIST_UID: {
      std::uint64_t v = 0;
      plist_get_uid_val(n, &v);
      return Uid{v};
    }
    case PLIST_NONE:
      break;
  }
  return Dict{};
}

plist_t to_node(const Value& v);

struct ToNode {
  plist_t operator()(const Dict& d) const {
    plist_t n = plist_new_dict();
    for (const auto& [k, val] : d.entries()) plist_dict_set_item(n, k.c_str(), to_node(val));
    return n;
  }
  plist_t operator()(const Array& a) const {
    plist_t n = plist_new_array();
    for (const auto& val : a) plist_array_append_item(n, to_node(val));
    return n;
  }
  plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
  plist_t operator()(const Integer& i) const { return plist_new_uint(i.bits); }
  plist_t operator()(const Real& r) const { return plist_new_real(r.value); }
  plist_t operator()(bool b) const { return plist_new_bool(b ? 1 : 0); }
  plist_t operator()(const Bytes& b) const {
    return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
  }
  plist_t operator()(const Date& d) const {
    auto sec = static_cast<std::int32_t>(d.seconds_since_2001);
    auto usec = static_cast<std::int32_t>((d.seconds_since_2001 - sec) * 1e6);
    return plist_new_date(sec, usec);
  }
  plist_t operator()(const Uid& u) const { return plist_new_uid(u.value); }
};

plist_t to_node(const Value& v) { return std::visit(ToNode{}, v.storage()); }

bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool looks_like_xml(std::span<const std::uint8_t> data) {
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  while (!s.empty() && is_space(static_cast<std::uint8_t>(s.front()))) s.remove_prefix(1);
  // A bare "<" followed by hex digits is the old text form's data value.
  return s.starts_with("<?") || s.starts_with("<!") || s.starts_with("<plist");
}

ReadResult from_library(plist_t root, const char* what) {
  Node guard(root);
  if (!root) return read_failure(std::string("invalid ") + what + " property list");
  return ReadResult(async::in_place_value, from_node(root));
}

}  // namespace

ReadResult read_any(std::span<const std::uint8_t> data) {
  if (data.empty()) return read_failure("empty property list");
  // The library takes a 32-bit length; larger payloads never pass the frame limit anyway.
  if (data.size() > UINT32_MAX) return read_failure("property list too large");
  const char* p = reinterpret_cast<const char*>(data.data());
  auto len = static_cast<std::uint32_t>(data.size());
  if (plist_is_binary(p, len)) {
    if (auto e = check_binary_shape(data, data.size() + 64)) return read_failure(*e);
    plist_t root = nullptr;
    plist_from_bin(p, len, &root);
    return from_library(root, "binary");
  }
  if (looks_like_xml(data)) {
    if (auto e = check_xml_nesting(data)) return read_failure(*e);
    plist_t root = nullptr;
    plist_from_xml(p, len, &root);
    return from_library(root, "XML");
  }
  return read_openstep(std::string_view(p, data.size()));
}

namespace {
// The library writes into a buffer of its own, freed by its own call.
Bytes write_with(const Value& root, void (*write)(plist_t, char**, std::uint32_t*), void (*release)(char*)) {
  Node node(to_node(root));
  char* out = nullptr;
  std::uint32_t len = 0;
  write(static_cast<plist_t>(node.get()), &out, &len);
  auto* b = reinterpret_cast<const std::uint8_t*>(out);
  Bytes bytes(b, b + (out ? len : 0));
  release(out);
  return bytes;
}
}  // namespace

Bytes write_binary(const Value& root) { return write_with(root, plist_to_bin, plist_to_bin_free); }

Bytes write_xml(const Value& root) { return write_with(root, plist_to_xml, plist_to_xml_free); }

}  // namespace kelvo::wir::plist
