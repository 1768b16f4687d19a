#include "mcp/tool_dispatch.h"

#include "mcp/error_texts.h"
#include "mcp/jsonrpc.h"
#include "mcp/tool_catalogue.h"
#include "mcp/tool_handlers.h"

namespace kelvo_mcp::tools {
namespace {
constexpr std::int64_t kInvalidParams = -32602;
}

std::string tool_result(const mcp::RequestId& id, const Outcome& outcome) {
  Json result = {{"content", Json::array({Json{{"text", outcome.text}, {"type", "text"}}})},
                 {"isError", outcome.is_error}};
  return mcp::result_response(id, result);
}

kasync::awaitable<std::string> dispatch(Upstream& upstream, std::string_view method, const mcp::RequestId& id,
                                        const Json& params) {
  if (method == "tools/list") co_return mcp::result_response(id, Json{{"tools", tool_specs()}});

  const Json* name_value = member(params, "name");
  const std::string name =
      name_value && name_value->is_string() ? name_value->get<std::string>() : "";
  const Json* given = member(params, "arguments");
  const Json args = given ? *given : Json::object();

  if (auto fault = check_args(name, args)) {
    co_return mcp::error_response(id, kInvalidParams, *fault);
  }
  const ToolHandler* tool = find_tool(name);
  if (!tool) co_return mcp::error_response(id, kInvalidParams, "unknown tool: " + name);

  CallResult reply = co_await upstream.call(tool->service_method, tool->params(args));
  // Too large to send is a fault of the arguments, answered like the other argument errors.
  if (!reply.ok() && reply.error->kind == UpstreamError::Kind::TooLarge) {
    co_return mcp::error_response(id, kInvalidParams, upstream_err_text(*reply.error));
  }
  if (!reply.ok()) co_return tool_result(id, {upstream_err_text(*reply.error), true});
  co_return tool_result(id, {dump_pretty(tool->document(args, reply.value)), false});
}

}  // namespace kelvo_mcp::tools
