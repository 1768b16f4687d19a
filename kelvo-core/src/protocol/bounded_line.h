#pragma once
// A line written with plain stores into a buffer sized once from an upper bound of its length:
// for the notifications sent for every flow, where a string append per key and value (each with
// its capacity check, a resize's fill, a literal's strlen) cost more than the text itself.
// The caller gives the bound: kFixedRoom for the keys, punctuation, numbers and nulls, plus
// json_string_bound of every text.
#include <cassert>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json_text.h"

namespace kelvo::protocol {

class BoundedLine {
 public:
  // Room for what is not text in any one line written this way.
  static constexpr std::size_t kFixedRoom = 512;

  explicit BoundedLine(std::size_t bound) : bound_(bound) {
    if (bound > sizeof stack_) heap_.resize(bound);  // a long text (a path, a preview): rare
    begin_ = p_ = bound > sizeof stack_ ? heap_.data() : stack_;
  }
  BoundedLine(const BoundedLine&) = delete;
  BoundedLine& operator=(const BoundedLine&) = delete;

  static constexpr std::size_t text_bound(std::string_view s) { return json_string_bound(s.size()); }
  static constexpr std::size_t opt_text_bound(const std::optional<std::string>& s) {
    return s ? json_string_bound(s->size()) : 0;
  }

  // A literal (keys with their quotes, colons and commas): its length is known here.
  template <std::size_t N>
  BoundedLine& raw(const char (&s)[N]) {
    std::memcpy(p_, s, N - 1);
    p_ += N - 1;
    return *this;
  }
  BoundedLine& num(std::uint64_t v) {
    p_ = std::to_chars(p_, p_ + 20, v).ptr;
    return *this;
  }
  BoundedLine& text(std::string_view s) {
    p_ = write_json_string(p_, s);
    return *this;
  }
  BoundedLine& opt_text(const std::optional<std::string>& s) { return s ? text(*s) : raw("null"); }
  BoundedLine& opt_num(const std::optional<std::uint64_t>& v) { return v ? num(*v) : raw("null"); }

  // The line, in one allocation of its size.
  std::string take() const {
    assert(static_cast<std::size_t>(p_ - begin_) <= bound_);
    return std::string(begin_, p_);
  }

 private:
  std::size_t bound_;
  char stack_[4096];  // a flow's line is a few hundred bytes; the bound is six times its texts
  std::string heap_;
  char* begin_;
  char* p_;
};

}  // namespace kelvo::protocol
