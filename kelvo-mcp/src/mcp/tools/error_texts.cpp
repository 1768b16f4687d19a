#include "mcp/tools/error_texts.h"

#include "mcp/core_link.h"

#include <map>
#include <string>
#include <string_view>

namespace kelvo::mcp::tools {
namespace {

// The service's own message is not shown for these codes.
const std::map<std::string_view, std::string_view>& remote_texts() {
  static const std::map<std::string_view, std::string_view> texts = {
      {"not_found",
       "Flow not found \u2014 Kelvo keeps the most recent 2000 flows; this one may have been "
       "evicted."},
      {"MCP_DISABLED",
       "MCP access is disabled. Enable it in Kelvo \u2192 Settings \u2192 AI Agents."},
      {"eval_timeout",
       "The page did not respond to the JavaScript call in time. Bring it to the foreground and "
       "retry."},
      {"EVAL_DISABLED",
       "JS evaluation for AI agents is disabled. Enable it in Kelvo \u2192 Settings \u2192 AI "
       "Agents."},
      {"page_not_found",
       "Page not found \u2014 it may have closed or navigated away. Call list_pages for current "
       "handles."},
      {"page_unavailable",
       "Page is unavailable \u2014 the device may be locked, or the page suspended or closed. Bring "
       "it to the foreground and retry."},
      {"wir_disconnected",
       "Device connection dropped mid-request. Retry; Kelvo reconnects automatically."},
      {"inspection_disabled",
       "Page inspection is disabled. Ask the user to enable it in Kelvo's Console space "
       "(\u23184)."},
      {"CONSOLE_READ_DISABLED",
       "Console access for AI agents is disabled. Enable it in Kelvo \u2192 Settings \u2192 AI "
       "Agents."},
  };
  return texts;
}

}  // namespace

std::string core_link_err_text(const CoreLinkError& err) {
  using Kind = CoreLinkError::Kind;
  switch (err.kind) {
    case Kind::NotRunning:
    case Kind::Transport:
      return "Kelvo is not running. Launch Kelvo to start capturing.";
    case Kind::ProtocolMismatch:
      return "Kelvo core protocol mismatch \u2014 update Kelvo and retry.";
    case Kind::Timeout:
      return "Kelvo did not respond in time. Retry, or restart Kelvo if this keeps happening.";
    case Kind::TooLarge:
      return "request too large: the arguments make a request of " + err.message +
             " bytes; Kelvo takes at most " + std::to_string(kMaxRequestLineBytes) + " bytes per request";
    case Kind::Remote:
      break;
  }
  const auto& texts = remote_texts();
  if (auto it = texts.find(err.code); it != texts.end()) return std::string(it->second);
  return "Kelvo error: " + err.message;
}

}  // namespace kelvo::mcp::tools
