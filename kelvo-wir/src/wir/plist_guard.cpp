#include "wir/plist_guard.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace kelvo::wir::plist {
namespace {

constexpr std::size_t kHeader = 8;
constexpr std::size_t kTrailer = 32;

std::uint64_t read_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

struct BinaryLayout {
  std::span<const std::uint8_t> data;
  std::size_t offset_size = 0;
  std::size_t ref_size = 0;
  std::uint64_t num_objects = 0;
  std::uint64_t top = 0;
  std::uint64_t table = 0;  // offset of the offset table; objects lie in [kHeader, table)
};

struct Container {
  std::uint64_t refs_at = 0;
  std::uint64_t refs = 0;  // 0 for scalars and empty containers
  std::uint64_t keys = 0;  // how many of the first refs are dictionary keys
};

const std::string kInvalid = "invalid binary property list";

std::optional<BinaryLayout> read_layout(std::span<const std::uint8_t> d) {
  if (d.size() < kHeader + kTrailer) return std::nullopt;
  const std::uint8_t* t = d.data() + d.size() - kTrailer;
  BinaryLayout l{d, t[6], t[7], read_be(t + 8, 8), read_be(t + 16, 8), read_be(t + 24, 8)};
  if (l.offset_size < 1 || l.offset_size > 8 || l.ref_size < 1 || l.ref_size > 8) return std::nullopt;
  std::uint64_t end = d.size() - kTrailer;
  if (l.num_objects == 0 || l.top >= l.num_objects || l.table < kHeader || l.table > end) return std::nullopt;
  if (l.num_objects > (end - l.table) / l.offset_size) return std::nullopt;
  return l;
}

std::optional<std::uint64_t> object_offset(const BinaryLayout& l, std::uint64_t obj) {
  std::uint64_t off = read_be(l.data.data() + l.table + obj * l.offset_size, l.offset_size);
  if (off < kHeader || off >= l.table) return std::nullopt;
  return off;
}

struct Counted {
  std::uint64_t count = 0;    // elements, characters or bytes, by the object's type
  std::uint64_t content = 0;  // where they start
};

// The count in a marker's low nibble, or in the integer that follows it when the nibble is 0xF.
std::optional<Counted> read_count(const BinaryLayout& l, std::uint64_t off) {
  std::uint64_t count = l.data[off] & 0x0F;
  std::uint64_t p = off + 1;
  if (count == 0x0F) {
    if (p >= l.table || (l.data[p] >> 4) != 0x1) return std::nullopt;
    std::size_t n = std::size_t{1} << (l.data[p] & 0x0F);
    if (n > 8 || p + 1 + n > l.table) return std::nullopt;
    count = read_be(l.data.data() + p + 1, n);
    p += 1 + n;
  }
  return Counted{count, p};
}

// Where the references of object `obj` lie, if it is an array, set or dict.
std::optional<Container> container_at(const BinaryLayout& l, std::uint64_t obj) {
  auto off = object_offset(l, obj);
  if (!off) return std::nullopt;
  std::uint8_t type = l.data[*off] >> 4;
  if (type != 0xA && type != 0xC && type != 0xD) return Container{};
  auto c = read_count(l, *off);
  if (!c) return std::nullopt;
  std::uint64_t room = (l.table - c->content) / l.ref_size;
  if (type == 0xD) {
    if (c->count > room / 2) return std::nullopt;
    return Container{c->content, c->count * 2, c->count};  // keys, then values
  }
  if (c->count > room) return std::nullopt;
  return Container{c->content, c->count, 0};
}

// The library's key reader asserts on keys that hold a NUL character; such keys are refused.
bool key_holds_nul(const BinaryLayout& l, std::uint64_t obj) {
  auto off = object_offset(l, obj);
  if (!off) return false;
  std::uint8_t type = l.data[*off] >> 4;
  if (type != 0x5 && type != 0x6) return false;
  auto c = read_count(l, *off);
  if (!c) return false;
  std::uint64_t unit = type == 0x5 ? 1 : 2;
  std::uint64_t units = std::min(c->count, (l.table - std::min(c->content, l.table)) / unit);
  for (std::uint64_t i = 0; i < units; ++i) {
    const std::uint8_t* u = l.data.data() + c->content + i * unit;
    if (u[0] == 0 && (unit == 1 || u[1] == 0)) return true;
  }
  return false;
}

bool is_name_char(char c) { return c != '>' && c != '/' && c != ' ' && c != '\t' && c != '\r' && c != '\n'; }

}  // namespace

std::optional<std::string> check_binary_shape(std::span<const std::uint8_t> data, std::uint64_t max_nodes) {
  auto layout = read_layout(data);
  if (!layout) return kInvalid;
  const BinaryLayout& l = *layout;

  // Depth-first walk that follows every reference, as the library's reader will.
  struct Frame {
    std::uint64_t next_ref_at;
    std::uint64_t remaining;
    std::uint64_t keys_left;
  };
  std::vector<Frame> stack;
  std::uint64_t nodes = 0;
  auto visit = [&](std::uint64_t obj) -> std::optional<std::string> {
    if (obj >= l.num_objects) return kInvalid;
    if (++nodes > max_nodes) return std::string("property list expands to too many objects");
    auto c = container_at(l, obj);
    if (!c) return kInvalid;
    if (c->refs == 0) return std::nullopt;
    if (stack.size() >= kMaxNesting) return std::string("property list nests too deeply");
    stack.push_back({c->refs_at, c->refs, c->keys});
    return std::nullopt;
  };
  if (auto e = visit(l.top)) return e;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.remaining == 0) {
      stack.pop_back();
      continue;
    }
    std::uint64_t ref = read_be(l.data.data() + f.next_ref_at, l.ref_size);
    f.next_ref_at += l.ref_size;
    f.remaining -= 1;
    if (f.keys_left > 0) {
      f.keys_left -= 1;
      if (ref < l.num_objects && key_holds_nul(l, ref)) return std::string("dictionary key holds a NUL character");
    }
    if (auto e = visit(ref)) return e;
  }
  return std::nullopt;
}

std::optional<std::string> check_xml_nesting(std::span<const std::uint8_t> data) {
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  std::size_t depth = 0;
  std::size_t i = 0;
  auto skip_past = [&](std::string_view end) {
    std::size_t at = s.find(end, i);
    i = at == std::string_view::npos ? s.size() : at + end.size();
  };
  while ((i = s.find('<', i)) != std::string_view::npos) {
    std::string_view rest = s.substr(i);
    if (rest.starts_with("<!--")) {
      skip_past("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skip_past("]]>");
    } else if (rest.starts_with("<?")) {
      skip_past("?>");
    } else {
      bool closing = rest.starts_with("</");
      std::size_t name_at = i + (closing ? 2 : 1);
      std::size_t j = name_at;
      while (j < s.size() && is_name_char(s[j])) ++j;
      std::string_view name = s.substr(name_at, j - name_at);
      // Find the tag's end outside quoted attribute values.
      char quote = 0;
      while (j < s.size() && (quote || s[j] != '>')) {
        if (quote && s[j] == quote) quote = 0;
        else if (!quote && (s[j] == '"' || s[j] == '\'')) quote = s[j];
        ++j;
      }
      bool self_closing = j > i && j < s.size() && s[j - 1] == '/';
      // Opening tags count by prefix and closing ones only by exact name, so a reader that
      // splits names differently can make the count too high but never too low.
      if (closing) {
        if ((name == "array" || name == "dict") && depth > 0) --depth;
      } else if ((name.starts_with("array") || name.starts_with("dict")) && !self_closing &&
                 ++depth > kMaxNesting) {
        return std::string("property list nests too deeply");
      }
      i = j;
    }
  }
  return std::nullopt;
}

}  // namespace kelvo::wir::plist
