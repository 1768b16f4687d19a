#include "ipc/params.h"

#include "protocol/base64.h"

namespace kelvo::ipc {

using json_read::Reader;

template <>
const Reader<HelloParams>& params_reader<HelloParams>() {
  static const auto r = Reader<HelloParams>("HelloParams")
                            .required("protocolVersion", &HelloParams::protocol_version)
                            .optional("clientKind", &HelloParams::client_kind);
  return r;
}

template <>
const Reader<ListParams>& params_reader<ListParams>() {
  static const auto r = Reader<ListParams>("ListParams")
                            .defaulted("sinceSeq", &ListParams::since_seq)
                            .optional("limit", &ListParams::limit)
                            .optional("host", &ListParams::host)
                            .optional("pathContains", &ListParams::path_contains)
                            .optional("method", &ListParams::method)
                            .optional("status", &ListParams::status)
                            .defaulted("newestFirst", &ListParams::newest_first);
  return r;
}

template <>
const Reader<DetailParams>& params_reader<DetailParams>() {
  static const auto r = Reader<DetailParams>("DetailParams").required("flowId", &DetailParams::flow_id);
  return r;
}

template <>
const Reader<RequestSendParams>& params_reader<RequestSendParams>() {
  static const auto r = Reader<RequestSendParams>("RequestSendParams")
                            .required("method", &RequestSendParams::method)
                            .required("url", &RequestSendParams::url)
                            .required("headers", &RequestSendParams::headers)
                            .required("bodyB64", &RequestSendParams::body_b64);
  return r;
}

template <>
const Reader<RepeatedFlowParams>& params_reader<RepeatedFlowParams>() {
  static const auto r =
      Reader<RepeatedFlowParams>("RequestSendParams").optional("flowId", &RepeatedFlowParams::flow_id);
  return r;
}

template <>
const Reader<ProbeParams>& params_reader<ProbeParams>() {
  static const auto r = Reader<ProbeParams>("ProbeParams")
                            .required("host", &ProbeParams::host)
                            .required("port", &ProbeParams::port);
  return r;
}

template <>
const Reader<ProfileParams>& params_reader<ProfileParams>() {
  static const auto r = Reader<ProfileParams>("ProfileParams")
                            .required("mobileconfigB64", &ProfileParams::mobileconfig_b64)
                            .required("pac", &ProfileParams::pac)
                            .optional("caOnlyMobileconfigB64", &ProfileParams::ca_only_mobileconfig_b64);
  return r;
}

template <>
const Reader<McpSetPolicyParams>& params_reader<McpSetPolicyParams>() {
  static const auto r = Reader<McpSetPolicyParams>("McpSetPolicyParams")
                            .required("enabled", &McpSetPolicyParams::enabled)
                            .required("maskCredentials", &McpSetPolicyParams::mask_credentials)
                            .defaulted("allowConsoleRead", &McpSetPolicyParams::allow_console_read)
                            .defaulted("allowEval", &McpSetPolicyParams::allow_eval);
  return r;
}

template <>
const Reader<CacheDisableParams>& params_reader<CacheDisableParams>() {
  static const auto r =
      Reader<CacheDisableParams>("CacheDisableParams").required("disabled", &CacheDisableParams::disabled);
  return r;
}

template <>
const Reader<FlowSetPausedParams>& params_reader<FlowSetPausedParams>() {
  static const auto r =
      Reader<FlowSetPausedParams>("FlowSetPausedParams").required("paused", &FlowSetPausedParams::paused);
  return r;
}

template <>
const Reader<WirSetPolicyParams>& params_reader<WirSetPolicyParams>() {
  static const auto r = Reader<WirSetPolicyParams>("WirSetPolicyParams")
                            .required("inspectionEnabled", &WirSetPolicyParams::inspection_enabled);
  return r;
}

template <>
const Reader<WirClearConsoleParams>& params_reader<WirClearConsoleParams>() {
  static const auto r = Reader<WirClearConsoleParams>("WirClearConsoleParams")
                            .required("pageHandle", &WirClearConsoleParams::page_handle);
  return r;
}

template <>
const Reader<WirConsoleMessagesParams>& params_reader<WirConsoleMessagesParams>() {
  static const auto r = Reader<WirConsoleMessagesParams>("WirConsoleMessagesParams")
                            .required("pageHandle", &WirConsoleMessagesParams::page_handle)
                            .optional("sinceSeq", &WirConsoleMessagesParams::since_seq)
                            .optional("limit", &WirConsoleMessagesParams::limit)
                            .defaulted("newestFirst", &WirConsoleMessagesParams::newest_first)
                            .optional("level", &WirConsoleMessagesParams::level);
  return r;
}

template <>
const Reader<WirEvaluateParams>& params_reader<WirEvaluateParams>() {
  static const auto r = Reader<WirEvaluateParams>("WirEvaluateParams")
                            .required("pageHandle", &WirEvaluateParams::page_handle)
                            .required("expression", &WirEvaluateParams::expression);
  return r;
}

ProfileDecoded decode_profile(const ProfileParams& p) {
  // Tagged: the bytes record could be built from the error text too.
  auto fault = [](std::string error) { return ProfileDecoded(async::in_place_error, std::move(error)); };
  auto device = protocol::base64_decode(p.mobileconfig_b64);
  if (!device) return fault(device.error());
  ProfileBytes bytes{std::move(*device), std::nullopt};
  if (p.ca_only_mobileconfig_b64) {
    auto ca_only = protocol::base64_decode(*p.ca_only_mobileconfig_b64);
    if (!ca_only) return fault(ca_only.error());
    bytes.ca_only_mobileconfig = std::move(*ca_only);
  }
  return ProfileDecoded(async::in_place_value, std::move(bytes));
}

}  // namespace kelvo::ipc
