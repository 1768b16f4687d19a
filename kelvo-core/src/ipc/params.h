#pragma once
// The parameters of the socket's methods, one struct per method. Each is read from the request's "params" value
// as an object or as an array in field order; a fault answers "bad_params" with its text.
//
//   auto p = read_params<DetailParams>(call.params);
//   if (!p) return bad_params(p.error());
//
// The parameters that carry rules or edits are in ipc/params_rules.h, read the same way.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_read/json_read.h"

namespace kelvo::ipc {

// The reader of one parameter struct; specialised next to each struct.
template <class P>
const json_read::Reader<P>& params_reader();

template <class P>
json_read::Result<P> read_params(const nlohmann::json& params) {
  return params_reader<P>().read(params);
}

struct HelloParams {
  std::uint64_t protocol_version = 0;
  std::optional<std::string> client_kind;
};

struct ListParams {
  std::uint64_t since_seq = 0;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> host;
  std::optional<std::string> path_contains;
  std::optional<std::string> method;
  std::optional<std::string> status;
  bool newest_first = false;
};

struct DetailParams {
  std::uint64_t flow_id = 0;
};

struct RequestSendParams {
  std::string method;
  std::string url;
  std::vector<json_read::HeaderPair> headers;
  std::string body_b64;
};

// Read beside `RequestSendParams` from its object form: the recorded flow that a
// "request.send" repeats, so that a request body the store kept only part of is not sent as
// if it were whole.
struct RepeatedFlowParams {
  std::optional<std::uint64_t> flow_id;
};

struct ProbeParams {
  std::string host;
  std::uint16_t port = 0;
};

struct ProfileParams {
  std::string mobileconfig_b64;
  std::string pac;
  std::optional<std::string> ca_only_mobileconfig_b64;
};

struct McpSetPolicyParams {
  bool enabled = false;
  bool mask_credentials = false;
  bool allow_console_read = false;
  bool allow_eval = false;
};

struct CacheDisableParams {
  bool disabled = false;
};

struct FlowSetPausedParams {
  bool paused = false;
};

struct WirSetPolicyParams {
  bool inspection_enabled = false;
};

struct WirClearConsoleParams {
  std::string page_handle;
};

struct WirConsoleMessagesParams {
  std::string page_handle;
  std::optional<std::uint64_t> since_seq;
  std::optional<std::uint64_t> limit;
  bool newest_first = false;
  std::optional<std::string> level;
};

struct WirEvaluateParams {
  std::string page_handle;
  std::string expression;
};

template <> const json_read::Reader<HelloParams>& params_reader<HelloParams>();
template <> const json_read::Reader<ListParams>& params_reader<ListParams>();
template <> const json_read::Reader<DetailParams>& params_reader<DetailParams>();
template <> const json_read::Reader<RequestSendParams>& params_reader<RequestSendParams>();
template <> const json_read::Reader<RepeatedFlowParams>& params_reader<RepeatedFlowParams>();
template <> const json_read::Reader<ProbeParams>& params_reader<ProbeParams>();
template <> const json_read::Reader<ProfileParams>& params_reader<ProfileParams>();
template <> const json_read::Reader<McpSetPolicyParams>& params_reader<McpSetPolicyParams>();
template <> const json_read::Reader<CacheDisableParams>& params_reader<CacheDisableParams>();
template <> const json_read::Reader<FlowSetPausedParams>& params_reader<FlowSetPausedParams>();
template <> const json_read::Reader<WirSetPolicyParams>& params_reader<WirSetPolicyParams>();
template <> const json_read::Reader<WirClearConsoleParams>& params_reader<WirClearConsoleParams>();
template <> const json_read::Reader<WirConsoleMessagesParams>& params_reader<WirConsoleMessagesParams>();
template <> const json_read::Reader<WirEvaluateParams>& params_reader<WirEvaluateParams>();

// The bytes of the profiles pushed with "profile.update", decoded from standard base64.
struct ProfileBytes {
  std::string mobileconfig;
  std::optional<std::string> ca_only_mobileconfig;
};
// Or the decoder's description of the fault.
using ProfileDecoded = json_read::Result<ProfileBytes>;
// The device profile first, then the CA-only profile when one was sent; the first fault wins.
ProfileDecoded decode_profile(const ProfileParams& p);

}  // namespace kelvo::ipc
