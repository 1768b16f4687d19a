#include "wir_manager/page_table.h"

#include <algorithm>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "log/log.h"
#include "wir_manager/wir_log.h"
#include "wir/msg.h"
#include "wir_manager/eval_clip.h"

namespace kelvo::wir_manager {
namespace {

using json = nlohmann::json;

}  // namespace

std::string new_wir_uuid() {
  thread_local boost::uuids::random_generator gen;
  std::string s = boost::uuids::to_string(gen());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::optional<wir::Bytes> PageTable::prepare_attach(wir_state::Registry& reg, const std::string& handle, bool force) {
  wir_state::PageEntry* page = reg.page_mut(handle);
  if (!page) return std::nullopt;
  if (attachments_.contains(handle)) {
    attach_order_.erase(std::remove(attach_order_.begin(), attach_order_.end(), handle), attach_order_.end());
    attach_order_.push_back(handle);
    page->attached = true;
    return std::nullopt;
  }
  if (attachments_.size() >= kMaxAttachments) {
    if (!force || attach_order_.empty()) return std::nullopt;
    std::string evicted = attach_order_.front();
    attach_order_.pop_front();
    if (auto it = attachments_.find(evicted); it != attachments_.end()) {
      sender_pages_.erase(it->second.sender_key);
      attachments_.erase(it);
    }
    if (wir_state::PageEntry* old = reg.page_mut(evicted)) old->attached = false;
  }
  std::string key = new_wir_uuid();
  wir::Bytes frame = wir::forward_socket_setup(connection_id_, page->app_id, page->page_id, key);
  sender_pages_[key] = handle;
  attachments_.insert_or_assign(handle, PageAttach{page->app_id, key, wir::TargetMux{}, page->page_id});
  attach_order_.push_back(handle);
  page->attached = true;
  return frame;
}

void PageTable::forget_pages(const std::vector<std::string>& handles) {
  for (const auto& h : handles) {
    if (auto it = attachments_.find(h); it != attachments_.end()) {
      sender_pages_.erase(it->second.sender_key);
      attachments_.erase(it);
    }
    attach_order_.erase(std::remove(attach_order_.begin(), attach_order_.end(), h), attach_order_.end());
  }
}

std::size_t PageTable::outstanding() const {
  std::size_t n = pending_evals_.size();
  for (const auto& [h, list] : queued_evals_) n += list.size();
  return n;
}

wir::Bytes PageTable::socket_data(const PageAttach& at, wir::Bytes command) const {
  return wir::forward_socket_data(connection_id_, at.app_id, at.page_id, at.sender_key, std::move(command));
}

std::optional<wir::Bytes> PageTable::send_eval(PageAttach& at, const std::string& handle, const std::string& expression,
                                               EvalReplyTx reply, wir_state::Instant deadline) {
  auto wrapped = at.mux.wrap_command(true, "Runtime.evaluate", json{{"expression", expression}, {"returnByValue", true}});
  if (!wrapped) {
    reply.send(std::string(wir_state::kNoAnswer));
    return std::nullopt;
  }
  pending_evals_.insert_or_assign({handle, wrapped.value().inner_id}, Pending{std::move(reply), deadline});
  return socket_data(at, std::move(wrapped.value().bytes));
}

std::optional<wir::Bytes> PageTable::accept_evaluation(const std::string& handle, const std::string& expression,
                                                       EvalReplyTx reply, wir_state::Instant now) {
  if (reply.is_closed()) return std::nullopt;
  if (outstanding() >= kMaxOutstanding) {
    reply.send(std::string(wir_state::kTooManyEvals));
    return std::nullopt;
  }
  const wir_state::Instant deadline = now + eval_timeout_;
  PageAttach* at = attachment(handle);
  if (at && has_target(*at)) return send_eval(*at, handle, expression, std::move(reply), deadline);
  queued_evals_[handle].push_back(Queued{expression, std::move(reply), deadline});
  return std::nullopt;
}

void PageTable::deliver_eval_reply(const std::string& handle, const wir::target_ev::Reply& reply) {
  logger()->debug("eval 内层响应帧 handle={} inner_id={} raw={} error={}", handle, reply.id,
                  reply.result.dump(-1, ' ', false, json::error_handler_t::replace),
                  reply.error ? reply.error->dump(-1, ' ', false, json::error_handler_t::replace) : "");
  wir_state::EvalOutcome outcome = reply.error ? eval_error_outcome(*reply.error) : clip_eval_result(reply.result);
  auto it = pending_evals_.find({handle, reply.id});
  if (it == pending_evals_.end()) return;  // expired already
  EvalReplyTx tx = std::move(it->second.reply);
  pending_evals_.erase(it);
  tx.send(std::move(outcome));
}

std::vector<wir::Bytes> PageTable::flush_queued_evals(const std::string& handle) {
  std::vector<wir::Bytes> out;
  auto it = queued_evals_.find(handle);
  if (it == queued_evals_.end()) return out;
  std::vector<Queued> list = std::move(it->second);
  queued_evals_.erase(it);
  std::vector<Queued> kept;
  for (auto& q : list) {
    if (q.reply.is_closed()) continue;
    PageAttach* at = attachment(handle);
    if (!at || !has_target(*at)) {
      kept.push_back(std::move(q));
      continue;
    }
    if (auto frame = send_eval(*at, handle, q.expression, std::move(q.reply), q.deadline)) out.push_back(std::move(*frame));
  }
  if (!kept.empty()) queued_evals_[handle] = std::move(kept);
  return out;
}

void PageTable::expire_evals(wir_state::Instant now) {
  for (auto it = pending_evals_.begin(); it != pending_evals_.end();) {
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    if (PageAttach* at = attachment(it->first.first)) at->mux.drop_pending(it->first.second);
    it->second.reply.send(std::string(wir_state::kNoAnswer));
    it = pending_evals_.erase(it);
  }
  for (auto it = queued_evals_.begin(); it != queued_evals_.end();) {
    auto& list = it->second;
    for (auto& q : list)
      if (q.deadline <= now) q.reply.send(std::string(wir_state::kNoAnswer));
    std::erase_if(list, [now](const Queued& q) { return q.deadline <= now; });
    it = list.empty() ? queued_evals_.erase(it) : std::next(it);
  }
}

std::optional<wir_state::Instant> PageTable::earliest_eval_deadline() const {
  std::optional<wir_state::Instant> best;
  auto take = [&](wir_state::Instant d) {
    if (!best || d < *best) best = d;
  };
  for (const auto& [k, p] : pending_evals_) take(p.deadline);
  for (const auto& [h, list] : queued_evals_)
    for (const auto& q : list) take(q.deadline);
  return best;
}

PageAttach* PageTable::attachment(const std::string& handle) {
  auto it = attachments_.find(handle);
  return it == attachments_.end() ? nullptr : &it->second;
}

const std::string* PageTable::page_for_sender(const std::string& sender_key) const {
  auto it = sender_pages_.find(sender_key);
  return it == sender_pages_.end() ? nullptr : &it->second;
}

}  // namespace kelvo::wir_manager
