#include "wir/target.h"

#include "wir/lenient_json.h"

#include <string_view>

namespace kelvo::wir {
namespace {

using nlohmann::json;
using lenient_json::member;
using lenient_json::text_member;

// Texts from a device or a caller may hold invalid UTF-8; a command is still written.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Copying and writing a JSON value recurse once per nesting level, so messages nested deeper
// than any inspector message are refused before they are parsed.
constexpr std::size_t kMaxJsonNesting = 512;

bool nesting_within_limit(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonNesting) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

json parse_json(std::string_view text) {
  if (!nesting_within_limit(text)) return json(json::value_t::discarded);
  return json::parse(text, nullptr, false);
}

}  // namespace

Result<WrappedCommand> TargetMux::wrap_command(bool is_eval, const std::string& method, json params) {
  if (!current_target_) return WirError::malformed("no target");
  std::uint64_t inner_id = next_inner_id_++;
  json inner = {{"id", inner_id}, {"method", method}, {"params", std::move(params)}};
  std::uint64_t outer_id = next_outer_id_++;
  json outer = {{"id", outer_id},
                {"method", "Target.sendMessageToTarget"},
                {"params", {{"message", compact(inner)}, {"targetId", *current_target_}}}};
  pending_[inner_id] = is_eval;
  std::string text = compact(outer);
  return WrappedCommand{inner_id, Bytes(text.begin(), text.end())};
}

Result<std::vector<Bytes>> TargetMux::bootstrap_commands() {
  static const char* const kMethods[] = {"Inspector.enable", "Console.enable", "Runtime.enable", "Page.enable",
                                         "Inspector.initialized"};
  std::vector<Bytes> out;
  for (const char* method : kMethods) {
    auto cmd = wrap_command(false, method, json::object());
    if (!cmd) return cmd.error();
    out.push_back(std::move(cmd.value().bytes));
  }
  bootstrapped_.insert(*current_target_);
  return out;
}

bool TargetMux::needs_bootstrap() const { return current_target_ && !bootstrapped_.contains(*current_target_); }

std::size_t TargetMux::eval_pending_len() const {
  std::size_t n = 0;
  for (const auto& [id, is_eval] : pending_) n += is_eval ? 1 : 0;
  return n;
}

void TargetMux::drop_pending(std::uint64_t inner_id) { pending_.erase(inner_id); }

TargetEvent TargetMux::on_socket_data(std::span<const std::uint8_t> data) {
  json msg = parse_json(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  const json& method_v = member(msg, "method");
  if (!method_v.is_string()) return target_ev::Ignored{};
  const std::string& method = method_v.get_ref<const std::string&>();
  const json& params = member(msg, "params");

  if (method == "Target.targetCreated") {
    const json& info = member(params, "targetInfo");
    target_ev::Created created{text_member(info, "targetId"), std::nullopt, false};
    if (const json& type = member(info, "type"); type.is_string()) created.target_type = type.get<std::string>();
    const json& provisional = member(info, "isProvisional");
    created.provisional = provisional.is_boolean() && provisional.get<bool>();
    gone_.erase(created.target_id);
    if (!current_target_) current_target_ = created.target_id;
    return created;
  }
  if (method == "Target.targetDestroyed") {
    target_ev::Destroyed destroyed{text_member(params, "targetId")};
    gone_.insert(destroyed.target_id);
    if (current_target_ == destroyed.target_id) current_target_.reset();
    return destroyed;
  }
  if (method == "Target.didCommitProvisionalTarget") {
    target_ev::Committed committed{text_member(params, "oldTargetId"), text_member(params, "newTargetId")};
    gone_.insert(committed.old_target_id);
    gone_.erase(committed.new_target_id);
    current_target_ = committed.new_target_id;
    return committed;
  }
  if (method == "Target.dispatchMessageFromTarget") return on_dispatch(params);
  return target_ev::Ignored{};
}

TargetEvent TargetMux::on_dispatch(const json& params) {
  std::string target_id = text_member(params, "targetId");
  const json& message = member(params, "message");
  if (!message.is_string()) return target_ev::Ignored{};
  const std::string& text = message.get_ref<const std::string&>();
  json inner = parse_json(text);
  if (inner.is_discarded()) return target_ev::Ignored{};

  // Replies are routed by id alone, whichever target they come from.
  const json& id = member(inner, "id");
  if (lenient_json::is_non_negative_integer(id)) {
    auto inner_id = id.get<std::uint64_t>();
    auto it = pending_.find(inner_id);
    if (it == pending_.end()) return target_ev::Ignored{};
    target_ev::Reply reply{inner_id, it->second, member(inner, "result"), std::nullopt};
    pending_.erase(it);
    if (inner.is_object() && inner.contains("error")) reply.error = inner["error"];
    return reply;
  }
  const json& method = member(inner, "method");
  if (!method.is_string()) return target_ev::Ignored{};
  if (!target_id.empty() && gone_.contains(target_id)) return target_ev::Ignored{};
  return target_ev::Event{method.get<std::string>(), member(inner, "params")};
}

}  // namespace kelvo::wir
