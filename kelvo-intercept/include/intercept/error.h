#pragma once
// Errors as a chain of causes: the outermost says what was being done, the innermost is the
// root (an I/O error code or a TLS library text). Callers classify failures by walking it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "async/result.h"

namespace kelvo::intercept {

// What failed, set where an upstream failure happens, so that callers classify it without
// reading texts (a host name holds any word).
enum class ErrorKind {
  unknown,
  name_lookup,
  connect,
  connect_timeout,
  tls,
  certificate_refused,
  bad_response,
  refused_target,
  // Not the upstream's: the client went away (closed, reset) while its request body was read.
  client_gone,
  // Not the upstream's: the client's request body was malformed (a bad chunk).
  bad_request,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An I/O error: the code is kept so callers can judge it by value or by kind.
  explicit Error(std::error_code code) : message_(code.message()), io_(code) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), io_(code) {}

  // This error with `cause` as its direct cause (replacing any earlier one).
  Error caused_by(Error cause) && {
    cause_ = std::make_shared<const Error>(std::move(cause));
    return std::move(*this);
  }
  Error caused_by(Error cause) const& { return Error(*this).caused_by(std::move(cause)); }
  Error with_kind(ErrorKind k) && {
    kind_ = k;
    return std::move(*this);
  }

  // Set where the failure happened; unknown for errors that say nothing of the upstream.
  ErrorKind kind() const { return kind_; }

  const std::string& message() const { return message_; }
  // Set only for I/O errors.
  const std::optional<std::error_code>& io_code() const { return io_; }
  // The direct cause, or null.
  const Error* cause() const { return cause_.get(); }
  // The message followed by every cause's, joined by ": ".
  std::string to_string() const;

 private:
  std::string message_;
  std::optional<std::error_code> io_;
  std::shared_ptr<const Error> cause_;
  ErrorKind kind_ = ErrorKind::unknown;
};

// The first kind set along the chain, outermost first.
ErrorKind kind_of(const Error& e);

// Whether an error of the chain is an I/O time-out.
bool timed_out(const Error& e);
// "`what` stalled for 300 s" (or "250 ms" for a limit that is not whole seconds), timed out.
Error stalled(std::string what, std::chrono::milliseconds limit);

// A value or an Error. A default-constructed Result holds a default value, not an error: one that
// stands for "nothing yet" (a completion value filled in later) is given its error explicitly.
template <class T>
using Result = async::Result<T, Error>;

// What value() of a failed Result throws: a std::runtime_error with the whole chain's text.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace kelvo::intercept
