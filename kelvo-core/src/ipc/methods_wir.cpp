// "wir.snapshot", "wir.setPolicy", "wir.clearConsole", "wir.consoleMessages" and
// "wir.evaluate": the Web Inspector registry as the front-end and agents see it. The registry
// lock is never held across a wait; commands to a device task are sends that never wait.
#include <chrono>
#include <optional>
#include <string>

#include "ipc/method_groups.h"
#include "ipc/params.h"
#include "masking/masking.h"
#include "wir_state/console_json.h"
#include "wir_state/console_text.h"
#include "wir_state/device_cmd.h"
#include "wir_state/shared.h"

namespace kelvo::ipc {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxExpression = 262144;
constexpr std::size_t kMaxMaskedResult = 65536;
constexpr std::uint64_t kDefaultLimit = 200;
constexpr std::uint64_t kMaxLimit = 1000;

Reply page_not_found(const std::string& handle) {
  return Reply::fail("page_not_found", "page " + handle + " not found; refresh snapshot");
}
Reply disconnected() { return Reply::fail("wir_disconnected", "device connection lost"); }

// A superseded page counts as absent: a newer page carries its console now.
wir_state::PageEntry* visible_page(wir_state::Registry& reg, const std::string& handle) {
  wir_state::PageEntry* page = reg.page_mut(handle);
  return page && !page->superseded ? page : nullptr;
}

void mask_text_field(json& obj, const char* key, std::string (*mask)(std::string_view)) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) *it = mask(it->get<std::string>());
}

Reply wir_snapshot(wir_state::Shared& state, Call& call) {
  const bool enabled = state.inspection_enabled.load();
  json snap;
  {
    auto reg = state.registry.lock();
    // Agents never see device identities, masking or not.
    snap = reg->snapshot(call.kind == ClientKind::mcp);
  }
  json devices = std::move(snap["devices"]);
  if (call.mask) {
    for (auto& d : devices)
      for (auto& a : d["apps"])
        for (auto& p : a["pages"]) mask_text_field(p, "url", &masking::mask_url_query);
  }
  return Reply::ok({{"devices", std::move(devices)}, {"inspectionEnabled", enabled}});
}

Reply wir_set_policy(wir_state::Shared& state, Call& call) {
  auto p = read_params<WirSetPolicyParams>(call.params);
  if (!p) return bad_params(p.error());
  const bool want = p->inspection_enabled;
  bool changed = false;
  {
    std::lock_guard policy(state.policy_lock);
    if (state.inspection_enabled.load() != want) {
      changed = true;
      const std::uint64_t gen = state.inspection_generation.fetch_add(1) + 1;
      state.inspection_enabled.store(want);
      auto reg = state.registry.lock();
      reg->generation = gen;
      if (!want) reg->clear_all();
    }
  }
  if (changed) state.inspection_changed.notify_waiters();
  return Reply::ok(json::object());
}

Reply wir_clear_console(wir_state::Shared& state, Call& call) {
  auto p = read_params<WirClearConsoleParams>(call.params);
  if (!p) return bad_params(p.error());
  auto reg = state.registry.lock();
  wir_state::PageEntry* page = visible_page(*reg, p->page_handle);
  if (!page) return page_not_found(p->page_handle);
  page->console.clear();
  return Reply::ok(json::object());
}

Reply wir_console_messages(wir_state::Shared& state, Call& call) {
  auto p = read_params<WirConsoleMessagesParams>(call.params);
  if (!p) return bad_params(p.error());
  const WirConsoleMessagesParams& q = *p;
  std::optional<int> min_rank;
  if (q.level) {
    min_rank = wir_state::level_rank(*q.level);
    if (!min_rank) return Reply::fail("bad_params", "unknown level: " + *q.level);
  }
  const std::uint64_t limit = q.limit ? std::min(*q.limit, kMaxLimit) : kDefaultLimit;

  auto reg = state.registry.lock();
  wir_state::PageEntry* page = visible_page(*reg, q.page_handle);
  if (!page) return page_not_found(q.page_handle);
  const bool needs_attach = page->state.is_live() && !page->attached;
  wir_state::ConsoleQuery found =
      page->console.query(q.since_seq, static_cast<std::size_t>(limit), q.newest_first, min_rank);
  json messages = json::array();
  for (const wir_state::ConsoleEntry* e : found.entries) messages.push_back(wir_state::console_entry_to_json(*e));
  // Reading a console asks the device to attach the page, so its messages start to flow.
  if (needs_attach) {
    if (wir_state::DeviceCmdTx tx = reg->device_cmd_tx_for_page(q.page_handle))
      tx->try_send(async::error_code{}, wir_state::DeviceCmd{wir_state::AttachCmd{q.page_handle}});
  }
  if (call.mask) {
    for (auto& m : messages) {
      mask_text_field(m, "text", &masking::mask_embedded_urls);
      mask_text_field(m, "pageUrlAtCapture", &masking::mask_url_query);
      mask_text_field(m, "sourceUrl", &masking::mask_url_query);
    }
  }
  return Reply::ok({{"messages", std::move(messages)}, {"truncated", found.truncated}});
}

// Sends without waiting; the failure to answer when the command could not be queued.
std::optional<Reply> try_command(const wir_state::DeviceCmdTx& tx, wir_state::DeviceCmd cmd) {
  if (tx->try_send(async::error_code{}, std::move(cmd))) return std::nullopt;
  if (!tx->is_open()) return disconnected();
  return Reply::fail("eval_timeout", wir_state::kTooManyEvals);
}

async::awaitable<Reply> wir_evaluate(std::shared_ptr<wir_state::Shared> state, Call& call) {
  auto p = read_params<WirEvaluateParams>(call.params);
  if (!p) co_return bad_params(p.error());
  const std::string handle = p->page_handle;
  if (p->expression.size() > kMaxExpression) co_return Reply::fail("bad_params", "expression too large");

  bool attached = false;
  wir_state::DeviceCmdTx tx;
  {
    auto reg = state->registry.lock();
    wir_state::PageEntry* page = visible_page(*reg, handle);
    if (!page) co_return page_not_found(handle);
    if (!page->state.is_live()) co_return Reply::fail("page_unavailable", "page " + handle + " is not connected");
    attached = page->attached;
    tx = reg->device_cmd_tx_for_page(handle);
  }
  if (!tx) co_return disconnected();
  if (!attached) {
    if (auto failed = try_command(tx, wir_state::DeviceCmd{wir_state::AttachCmd{handle}})) co_return *failed;
  }
  auto [reply_tx, reply_rx] = async::Oneshot<wir_state::EvalReply>::make();
  wir_state::DeviceCmd eval{wir_state::EvaluateCmd{handle, p->expression, std::move(reply_tx)}};
  if (auto failed = try_command(tx, std::move(eval))) co_return *failed;

  auto answer = reply_rx.recv_for(std::chrono::milliseconds(state->eval_timeout_ms.load()));
  auto waited = co_await std::move(answer);
  if (waited.timed_out) co_return Reply::fail("eval_timeout", wir_state::kNoAnswer);
  std::optional<wir_state::EvalReply> got = std::move(waited.value);
  if (!got) co_return disconnected();
  if (auto* text = std::get_if<std::string>(&*got)) co_return Reply::fail("eval_timeout", *text);

  wir_state::EvalOutcome& out = std::get<wir_state::EvalOutcome>(*got);
  std::string result = std::move(out.result_text);
  bool truncated = out.truncated;
  if (call.mask) {
    auto cut = wir_state::truncate_at_boundary(masking::mask_embedded_urls(result), kMaxMaskedResult);
    result = std::move(cut.text);
    truncated = truncated || cut.cut;
  }
  co_return Reply::ok({{"result", std::move(result)}, {"resultTruncated", truncated}, {"wasThrown", out.was_thrown}});
}

}  // namespace

MethodGroup<wir_state::Shared> wir_methods() {
  MethodGroup<wir_state::Shared> group;
  group.add("wir.snapshot", wir_snapshot);
  group.add("wir.setPolicy", wir_set_policy);
  group.add("wir.clearConsole", wir_clear_console);
  group.add("wir.consoleMessages", wir_console_messages);
  group.add_async("wir.evaluate", wir_evaluate);
  return group;
}

}  // namespace kelvo::ipc
