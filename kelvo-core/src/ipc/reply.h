#pragma once
// The outcome of one method: a JSON result, or an error (code and message) for the client.
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace kelvo::ipc {

struct RpcError {
  std::string code;
  std::string message;
};

struct Reply {
  std::optional<nlohmann::json> result;
  RpcError error;  // meaningful when `result` is empty

  static Reply ok(nlohmann::json result) { return Reply{std::move(result), {}}; }
  static Reply fail(std::string code, std::string message) {
    return Reply{std::nullopt, RpcError{std::move(code), std::move(message)}};
  }
  bool is_ok() const { return result.has_value(); }
};

// A parameter record or base64 text that did not read: code "bad_params", the reader's text.
inline Reply bad_params(std::string reader_error) { return Reply::fail("bad_params", std::move(reader_error)); }

}  // namespace kelvo::ipc
