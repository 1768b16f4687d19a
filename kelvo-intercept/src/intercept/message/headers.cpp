#include "intercept/headers.h"

#include <algorithm>
#include <array>

namespace kelvo::intercept {
namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

constexpr auto kTchar = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
}  // namespace

std::string lower_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = lower(c);
  return out;
}

std::string title_case(std::string_view name) {
  std::string out(name);
  bool start = true;
  for (char& c : out) {
    c = start ? upper(c) : lower(c);
    start = c == '-';
  }
  return out;
}

// Names are mostly compared with the lower case they are kept in: a plain comparison settles those.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         (a == b || std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); }));
}

bool is_tchar(char c) { return kTchar[static_cast<unsigned char>(c)]; }

void Headers::append(std::string_view name, std::string_view value) {
  fields_.push_back({lower_name(name), {}, std::string(value)});
}

// Built in place: every field of every head read off the wire comes through here.
void Headers::append_received(std::string_view name, std::string_view value) {
  HeaderField& f = fields_.emplace_back();
  f.name.assign(name);
  for (char& c : f.name) c = lower(c);
  f.spelling.assign(name);
  f.value.assign(value);
}

// Stored names are lower case, so a lookup compares without a lower-cased copy of `name`.
void Headers::set(std::string_view name, std::string_view value) {
  auto is_name = [&](const HeaderField& f) { return iequals(f.name, name); };
  auto first = std::find_if(fields_.begin(), fields_.end(), is_name);
  if (first == fields_.end()) {
    fields_.push_back({lower_name(name), {}, std::string(value)});
    return;
  }
  first->value.assign(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(), is_name), fields_.end());
}

std::size_t Headers::remove(std::string_view name) {
  return std::erase_if(fields_, [&](const HeaderField& f) { return iequals(f.name, name); });
}

bool Headers::contains(std::string_view name) const { return get(name).has_value(); }

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.name, name)) out.emplace_back(f.value);
  return out;
}

std::size_t Headers::count(std::string_view name) const {
  return std::count_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) { return iequals(f.name, name); });
}

std::vector<HeaderGroup> Headers::grouped() const {
  std::vector<HeaderGroup> out;
  for (const auto& f : fields_) {
    auto it = std::find_if(out.begin(), out.end(), [&](const HeaderGroup& g) { return g.name == f.name; });
    if (it == out.end()) {
      out.push_back({f.name, {}});
      it = out.end() - 1;
    }
    it->values.emplace_back(f.value);
  }
  return out;
}

void append_wire_name(std::string& out, const HeaderField& f, HeaderCase hc) {
  if (hc.preserve && !f.spelling.empty()) {
    out += f.spelling;
  } else if (hc.title_case) {
    out += title_case(f.name);
  } else {
    out += f.name;
  }
}

std::string wire_name(const HeaderField& f, HeaderCase hc) {
  std::string out;
  append_wire_name(out, f, hc);
  return out;
}

}  // namespace kelvo::intercept
