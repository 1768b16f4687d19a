#pragma once
// The device client's one error type, and the result that carries it. Everything a device or
// the multiplexer sends is untrusted, so every failure is a value with a text for the caller.
#include <string>
#include <utility>
#include <variant>

namespace device {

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

struct Done {};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(DeviceError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const DeviceError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, DeviceError> v_;
};

inline DeviceError io_error(std::string what) { return {DeviceError::Kind::Io, std::move(what)}; }
inline DeviceError protocol_error(std::string what) { return {DeviceError::Kind::Protocol, std::move(what)}; }

}  // namespace device
