#pragma once
// The device client's one error type, and the result that carries it. Everything a device or
// the multiplexer sends is untrusted, so every failure is a value with a text for the caller.
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/throw_exception.hpp>

#include "async/result.h"

namespace kelvo::device {

class DeviceError {
 public:
  enum class Kind {
    Io,        // the connection failed, or ended inside a message
    Closed,    // the peer ended the connection between messages
    Timeout,   // the operation's time limit passed
    Cancelled, // the caller cancelled the operation
    Protocol,  // a frame or property list that does not fit the protocol
    Refused,   // the multiplexer answered with a non-zero result
    Lockdown,  // lockdown answered with an "Error" (its code is kept)
    Address,   // the multiplexer address does not parse
  };

  // Only what Result::error() gives for a result that holds a value.
  DeviceError() : kind_(Kind::Io) {}
  DeviceError(Kind kind, std::string text, std::string code = {})
      : kind_(kind), text_(std::move(text)), code_(std::move(code)) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // Lockdown's error code ("InvalidHostID", "UserDeniedPairing", ...), else empty.
  const std::string& code() const { return code_; }

  bool invalid_host_id() const { return code_ == "InvalidHostID"; }
  bool user_denied() const { return code_ == "UserDeniedPairing"; }
  bool password_protected() const { return code_ == "PasswordProtected"; }
  bool pairing_pending() const { return code_ == "PairingDialogResponsePending"; }
  bool timed_out() const { return kind_ == Kind::Timeout; }

 private:
  Kind kind_;
  std::string text_;
  std::string code_;
};

template <class T>
using Result = async::Result<T, DeviceError>;

// What value() of a failed Result throws: a std::runtime_error with the error's text.
[[noreturn]] inline void throw_exception_from_error(const DeviceError& e, const boost::source_location& loc) {
  boost::throw_with_location(std::runtime_error(e.text()), loc);
}

inline DeviceError io_error(std::string what) { return {DeviceError::Kind::Io, std::move(what)}; }
inline DeviceError protocol_error(std::string what) { return {DeviceError::Kind::Protocol, std::move(what)}; }

}  // namespace kelvo::device
