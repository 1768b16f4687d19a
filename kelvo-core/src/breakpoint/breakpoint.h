#pragma once
// The breakpoint coordinator: one IPC connection at a time holds the breakpoint lease and is
// sent the notices of held flows; each held flow waits under a token for its answer. Without a
// lease nothing is held. Tokens run 0, 1, 2, ... for the life of the process, across leases.
//
// The proxy holds a flow like this:
//
//   auto hold = state.breakpoint_coordinator.try_hold();    // none: no lease, do not hold
//   if (!hold) return pass_through();
//   PendingGuard guard(state.breakpoint_coordinator, hold->token);
//   state.breakpoint_coordinator.send_to_lease(protocol::notify("breakpoint.hit", hit));
//   auto w = co_await hold->answer.recv_for(std::chrono::milliseconds(timeout_ms));
//   if (w.timed_out) ...;              // send "breakpoint.timedOut"; the guard abandons
//   else if (!w.value) ...;            // abandoned or replaced: go on unchanged
//   else switch (w.value->kind) ...;   // LeaseLost, Continue (with optional edit), Abort
//
// For the IPC connection server ("F"): the lease holder's direct channel is a `LeaseSender`,
// a non-blocking try-send that returns false once the connection has ended
// (ipc::DirectSender fits as it is). Call `release(conn_id)` when a connection ends.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "breakpoint/edit.h"
#include "async/oneshot.h"

namespace kelvo::breakpoint {

// The answer that releases a held flow.
struct ResumeAction {
  enum class Kind { LeaseLost, Continue, Abort };
  Kind kind = Kind::LeaseLost;
  std::optional<BreakpointEdit> edited;  // Continue only

  static ResumeAction lease_lost() { return {Kind::LeaseLost, std::nullopt}; }
  static ResumeAction resume(std::optional<BreakpointEdit> edit) { return {Kind::Continue, std::move(edit)}; }
  static ResumeAction abort() { return {Kind::Abort, std::nullopt}; }
};

// Queues one line for the lease holder without waiting; false when its connection has ended.
using LeaseSender = std::function<bool(std::string line)>;

using ResumeSlot = async::Oneshot<ResumeAction>;

struct Hold {
  std::uint64_t token = 0;
  ResumeSlot::Receiver answer;
};

class BreakpointCoordinator {
 public:
  // The lease holder's connection id.
  std::optional<std::uint64_t> holder() const;
  // With a lease: a new token and the receiving end of its answer; without: nothing.
  std::optional<Hold> try_hold();
  // True if the line was queued to the lease holder.
  bool send_to_lease(std::string line);
  // True if the answer reached the waiting flow.
  bool resume(std::uint64_t token, ResumeAction action);
  // Withdraws a hold; its waiter sees the answer channel closed.
  void abandon(std::uint64_t token);
  // Takes the lease for a connection; another connection's holds are answered LeaseLost.
  void acquire(std::uint64_t conn_id, LeaseSender tx);
  // Gives the lease up if this connection holds it; its holds are answered LeaseLost.
  void release(std::uint64_t conn_id);

 private:
  struct Lease {
    LeaseSender tx;
    std::uint64_t conn_id = 0;
  };
  using Pending = std::unordered_map<std::uint64_t, ResumeSlot::Sender>;

  static void answer_lease_lost(Pending taken);

  mutable std::mutex mutex_;
  Pending pending_;
  std::optional<Lease> lease_;
  std::uint64_t next_token_ = 0;
};

// Abandons its token when the hold ends without an answer (time-out, hold task dropped).
class PendingGuard {
 public:
  PendingGuard(BreakpointCoordinator& c, std::uint64_t token) : coordinator_(&c), token_(token) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() {
    if (armed_) coordinator_->abandon(token_);
  }
  void disarm() { armed_ = false; }

 private:
  BreakpointCoordinator* coordinator_;
  std::uint64_t token_;
  bool armed_ = true;
};

}  // namespace kelvo::breakpoint
