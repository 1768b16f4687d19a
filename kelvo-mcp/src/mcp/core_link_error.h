#pragma once
// How one exchange with the service failed, as the tools see it.
#include <string>

namespace kelvo::mcp {

struct CoreLinkError {
  // TooLarge: the request line would pass the service's line limit; nothing was sent.
  enum class Kind { NotRunning, ProtocolMismatch, Remote, Transport, Timeout, TooLarge };
  Kind kind;
  std::string code;     // Remote only
  std::string message;  // Remote: the service's message; Transport: what broke (never shown);
                        // TooLarge: the size of the line, in bytes

  static CoreLinkError not_running() { return {Kind::NotRunning, {}, {}}; }
  static CoreLinkError protocol_mismatch() { return {Kind::ProtocolMismatch, {}, {}}; }
  static CoreLinkError remote(std::string code, std::string message) {
    return {Kind::Remote, std::move(code), std::move(message)};
  }
  static CoreLinkError transport(std::string what) { return {Kind::Transport, {}, std::move(what)}; }
  static CoreLinkError timeout() { return {Kind::Timeout, {}, {}}; }
  static CoreLinkError too_large(std::size_t bytes) { return {Kind::TooLarge, {}, std::to_string(bytes)}; }
};

}  // namespace kelvo::mcp
