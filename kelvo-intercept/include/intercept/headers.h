#pragma once
// An ordered list of header fields shared by HTTP/1 and HTTP/2. Names compare without ASCII
// case; each field remembers the spelling its name arrived in, so an HTTP/1 writer can send it
// back as received, and names added by code (no known spelling) are written in Title-Case.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::intercept {

struct HeaderField {
  std::string name;      // lower case: the name as compared and as HTTP/2 writes it
  std::string spelling;  // the name as it arrived; empty when added by code
  std::string value;     // raw bytes, as received or as set
};

// Each distinct name once, at the place of its first field, with all its values in order.
struct HeaderGroup {
  std::string_view name;  // lower case
  std::vector<std::string_view> values;
};

class Headers {
 public:
  using const_iterator = std::vector<HeaderField>::const_iterator;

  // Adds a field at the end; `name` has no known spelling (written in Title-Case on HTTP/1).
  void append(std::string_view name, std::string_view value);
  // Adds a field at the end keeping `name`'s spelling: for fields read off the wire.
  void append_received(std::string_view name, std::string_view value);
  // Replaces every field of `name` by one with `value`, at the place of the first (keeping its
  // spelling), or appends it when there was none.
  void set(std::string_view name, std::string_view value);
  // Removes every field of `name`; returns how many were removed.
  std::size_t remove(std::string_view name);
  void clear() { fields_.clear(); }

  bool contains(std::string_view name) const;
  // The first value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  std::size_t count(std::string_view name) const;

  // Fields in order.
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  const std::vector<HeaderField>& fields() const { return fields_; }
  std::vector<HeaderField>& fields() { return fields_; }

  std::vector<HeaderGroup> grouped() const;

  bool operator==(const Headers&) const = default;

 private:
  std::vector<HeaderField> fields_;
};

// ASCII lower case of a header name.
std::string lower_name(std::string_view name);
// "content-type" -> "Content-Type": first letter and every letter after a '-' upper case.
std::string title_case(std::string_view name);
bool iequals(std::string_view a, std::string_view b);
// A character allowed in a header name or a method (a token).
bool is_tchar(char c);

// How an HTTP/1 writer spells names (both on: the usual choice of an intermediary).
struct HeaderCase {
  bool title_case = true;  // names without a known spelling go out in Title-Case, else lower
  bool preserve = true;    // names with a known spelling go out as they arrived
};
// The name as an HTTP/1 writer with `hc` sends it.
std::string wire_name(const HeaderField& f, HeaderCase hc);
// The same, appended to `out` (a head being written), without a string of its own.
void append_wire_name(std::string& out, const HeaderField& f, HeaderCase hc);

}  // namespace kelvo::intercept
