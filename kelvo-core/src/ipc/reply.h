#pragma once
// The outcome of one method: a JSON result (a value, or text already written for answers too
// large to build as a value first), or an error (code and message) for the client.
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
  RpcError error;  // meaningful when neither result is there
  std::optional<std::string> result_text = std::nullopt;  // the result as compact JSON text, keys sorted

  static Reply ok(nlohmann::json result) { return Reply{std::move(result), {}}; }
  static Reply ok_text(std::string text) { return Reply{std::nullopt, {}, std::move(text)}; }
  static Reply fail(std::string code, std::string message) {
    return Reply{std::nullopt, RpcError{std::move(code), std::move(message)}};
  }
  bool is_ok() const { return result.has_value() || result_text.has_value(); }
};

// A parameter struct or base64 text that did not read: code "bad_params", the reader's text.
inline Reply bad_params(std::string reader_error) { return Reply::fail("bad_params", std::move(reader_error)); }

}  // namespace kelvo::ipc
