#pragma once
// The attached pages of one device connection and the evaluations waiting on them. At most
// 30 attachments (a forced attachment pushes out the least recently attached page) and 8
// outstanding evaluations, sent and queued together. Owned by the connection's task; only
// prepare_attach touches the registry, whose lock the caller holds.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wir/target.h"
#include "wir_state/device_cmd.h"
#include "wir_state/registry.h"

namespace kelvo::wir_manager {

using EvalReplyTx = async::Oneshot<wir_state::EvalReply>::Sender;

struct PageAttach {
  std::string app_id;
  std::string sender_key;
  wir::TargetMux mux;
  std::uint64_t page_id = 0;
};

class PageTable {
 public:
  static constexpr std::size_t kMaxAttachments = 30;
  static constexpr std::size_t kMaxOutstanding = 8;

  PageTable(std::string connection_id, std::chrono::steady_clock::duration eval_timeout)
      : connection_id_(std::move(connection_id)), eval_timeout_(eval_timeout) {}

  // The "_rpc_forwardSocketSetup:" frame to send, or nothing (unknown page, already attached,
  // or no free place without force).
  std::optional<wir::Bytes> prepare_attach(wir_state::Registry& reg, const std::string& handle, bool force);
  void forget_pages(const std::vector<std::string>& handles);

  // The frame that carries the evaluation when it can go out now.
  std::optional<wir::Bytes> accept_evaluation(const std::string& handle, const std::string& expression,
                                              EvalReplyTx reply, wir_state::Instant now);
  void deliver_eval_reply(const std::string& handle, const wir::target_ev::Reply& reply);
  // The evaluations of the page that can go out now, as frames.
  std::vector<wir::Bytes> flush_queued_evals(const std::string& handle);
  void expire_evals(wir_state::Instant now);
  std::optional<wir_state::Instant> earliest_eval_deadline() const;

  PageAttach* attachment(const std::string& handle);
  const std::string* page_for_sender(const std::string& sender_key) const;
  // The frame that carries one inspector command to an attached page.
  wir::Bytes socket_data(const PageAttach& at, wir::Bytes command) const;
  const std::string& connection_id() const { return connection_id_; }
  std::size_t attached_count() const { return attachments_.size(); }
  std::size_t outstanding() const;

 private:
  struct Queued {
    std::string expression;
    EvalReplyTx reply;
    wir_state::Instant deadline;
  };
  struct Pending {
    EvalReplyTx reply;
    wir_state::Instant deadline;
  };
  // Sends through the page's multiplexer; answers the caller itself when wrapping fails.
  std::optional<wir::Bytes> send_eval(PageAttach& at, const std::string& handle, const std::string& expression,
                                      EvalReplyTx reply, wir_state::Instant deadline);
  static bool has_target(const PageAttach& at) { return at.mux.current_target().has_value(); }

  std::string connection_id_;
  std::chrono::steady_clock::duration eval_timeout_;
  std::map<std::string, PageAttach> attachments_;
  std::deque<std::string> attach_order_;  // least recently attached first
  std::map<std::string, std::string> sender_pages_;
  std::map<std::pair<std::string, std::uint64_t>, Pending> pending_evals_;
  std::map<std::string, std::vector<Queued>> queued_evals_;
};

// A fresh version 4 UUID, hyphenated and upper case.
std::string new_wir_uuid();

}  // namespace kelvo::wir_manager
