#pragma once
// The one error type of the Web Inspector protocol library, and the result that carries it.
#include <cstdint>
#include <string>
#include <utility>

#include "async/result.h"

namespace kelvo::wir {

class WirError {
 public:
  enum class Kind { TooLarge, Plist, Malformed };

  // Only what Result::error() gives for a result that holds a value.
  WirError() : WirError(Kind::Malformed, 0, {}) {}

  static WirError too_large(std::uint64_t announced) { return {Kind::TooLarge, announced, {}}; }
  static WirError plist(std::string reader_message) { return {Kind::Plist, 0, std::move(reader_message)}; }
  // Reasons in use: "root not dict", "missing __selector", "no target".
  static WirError malformed(std::string reason) { return {Kind::Malformed, 0, std::move(reason)}; }

  Kind kind() const { return kind_; }
  std::uint64_t announced_len() const { return len_; }  // TooLarge only
  const std::string& detail() const { return detail_; }  // Plist and Malformed
  std::string to_string() const;

  bool operator==(const WirError&) const = default;

 private:
  WirError(Kind k, std::uint64_t len, std::string detail) : kind_(k), len_(len), detail_(std::move(detail)) {}
  Kind kind_;
  std::uint64_t len_;
  std::string detail_;
};

// A value or a WirError; expected failures travel as values, never as exceptions.
template <class T>
using Result = async::Result<T, WirError>;

// What value() of a failed Result throws: a std::runtime_error with the error's text.
[[noreturn]] void throw_exception_from_error(const WirError& e, const boost::source_location& loc);

}  // namespace kelvo::wir
