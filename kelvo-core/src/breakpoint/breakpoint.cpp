#include "breakpoint/breakpoint.h"

#include "log/log.h"

namespace kelvo::breakpoint {

std::optional<std::uint64_t> BreakpointCoordinator::holder() const {
  std::lock_guard lock(mutex_);
  if (!lease_) return std::nullopt;
  return lease_->conn_id;
}

std::optional<Hold> BreakpointCoordinator::try_hold() {
  std::lock_guard lock(mutex_);
  if (!lease_) return std::nullopt;
  std::uint64_t token = next_token_++;
  auto [tx, rx] = ResumeSlot::make();
  pending_.insert_or_assign(token, std::move(tx));
  return Hold{token, std::move(rx)};
}

bool BreakpointCoordinator::send_to_lease(std::string line) {
  std::lock_guard lock(mutex_);
  return lease_ && lease_->tx && lease_->tx(std::move(line));
}

bool BreakpointCoordinator::resume(std::uint64_t token, ResumeAction action) {
  std::optional<ResumeSlot::Sender> tx;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(token);
    if (it == pending_.end()) return false;
    tx.emplace(std::move(it->second));
    pending_.erase(it);
  }
  return tx->send(std::move(action));
}

void BreakpointCoordinator::abandon(std::uint64_t token) {
  std::optional<ResumeSlot::Sender> dropped;
  std::lock_guard lock(mutex_);
  auto it = pending_.find(token);
  if (it == pending_.end()) return;
  dropped.emplace(std::move(it->second));
  pending_.erase(it);
}

void BreakpointCoordinator::answer_lease_lost(Pending taken) {
  for (auto& [token, tx] : taken) tx.send(ResumeAction::lease_lost());
}

void BreakpointCoordinator::acquire(std::uint64_t conn_id, LeaseSender tx) {
  Pending taken;
  LeaseSender previous;
  {
    std::lock_guard lock(mutex_);
    if (lease_ && lease_->conn_id != conn_id) {
      log::get("kelvo_core::breakpoint")->warn("breakpoint lease taken over by conn {}", conn_id);
      taken.swap(pending_);
    }
    if (lease_) previous = std::move(lease_->tx);
    lease_ = Lease{std::move(tx), conn_id};
  }
  answer_lease_lost(std::move(taken));
}

void BreakpointCoordinator::release(std::uint64_t conn_id) {
  Pending taken;
  LeaseSender previous;
  {
    std::lock_guard lock(mutex_);
    if (!lease_ || lease_->conn_id != conn_id) return;
    previous = std::move(lease_->tx);
    lease_.reset();
    taken.swap(pending_);
  }
  answer_lease_lost(std::move(taken));
}

}  // namespace kelvo::breakpoint
