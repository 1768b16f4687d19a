#include "mcp/tools/tool_dispatch.h"

#include "mcp/tools/error_texts.h"
#include "mcp/jsonrpc.h"
#include "mcp/tools/tool_catalogue.h"
#include "mcp/tools/tool_handlers.h"

namespace kelvo::mcp::tools {
namespace {
constexpr std::int64_t kInvalidParams = -32602;
}

std::string tool_result(const mcp::RequestId& id, const Outcome& outcome) {
  Json result = {{"content", Json::array({Json{{"text", outcome.text}, {"type", "text"}}})},
                 {"isError", outcome.is_error}};
  return mcp::result_response(id, result);
}

async::awaitable<std::string> dispatch(CoreLink& core, std::string_view method, const mcp::RequestId& id,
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

  CallResult reply = co_await core.call(tool->service_method, tool->params(args));
  // Too large to send is a fault of the arguments, answered like the other argument errors.
  if (!reply.ok() && reply.error->kind == CoreLinkError::Kind::TooLarge) {
    co_return mcp::error_response(id, kInvalidParams, core_link_err_text(*reply.error));
  }
  if (!reply.ok()) co_return tool_result(id, {core_link_err_text(*reply.error), true});
  co_return tool_result(id, {dump_pretty(tool->document(args, reply.value)), false});
}

}  // namespace kelvo::mcp::tools
