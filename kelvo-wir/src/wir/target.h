#pragma once
// The Target-domain multiplexer of one attached page: follows the page's targets, wraps
// outgoing inspector commands for the current target, routes replies back by command id and
// drops events of targets that no longer exist. No I/O.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "wir/error.h"
#include "wir/plist_value.h"

namespace kelvo::wir {

namespace target_ev {
struct Created {
  std::string target_id;
  std::optional<std::string> target_type;
  bool provisional = false;
};
struct Destroyed {
  std::string target_id;
};
struct Committed {
  std::string old_target_id;
  std::string new_target_id;
};
struct Reply {
  std::uint64_t id = 0;
  bool is_eval = false;
  nlohmann::json result;                // null when absent
  std::optional<nlohmann::json> error;  // absent when the key is absent
};
struct Event {
  std::string method;
  nlohmann::json params;  // null when absent
};
struct Ignored {};
}  // namespace target_ev

using TargetEvent = std::variant<target_ev::Created, target_ev::Destroyed, target_ev::Committed,
                                 target_ev::Reply, target_ev::Event, target_ev::Ignored>;

struct WrappedCommand {
  std::uint64_t inner_id = 0;
  Bytes bytes;  // the "Target.sendMessageToTarget" command as compact JSON
};

class TargetMux {
 public:
  // Fails with Malformed "no target" while there is no current target; nothing is used up.
  Result<WrappedCommand> wrap_command(bool is_eval, const std::string& method, nlohmann::json params);
  // The five enabling commands for the current target, in the order they must be sent.
  Result<std::vector<Bytes>> bootstrap_commands();
  bool needs_bootstrap() const;
  TargetEvent on_socket_data(std::span<const std::uint8_t> data);
  std::size_t eval_pending_len() const;
  void drop_pending(std::uint64_t inner_id);

  const std::optional<std::string>& current_target() const { return current_target_; }

 private:
  TargetEvent on_dispatch(const nlohmann::json& params);

  std::optional<std::string> current_target_;
  std::set<std::string> bootstrapped_;
  std::set<std::string> gone_;
  std::map<std::uint64_t, bool> pending_;  // inner id -> is an evaluation
  std::uint64_t next_inner_id_ = 1;
  std::uint64_t next_outer_id_ = 1;
};

}  // namespace kelvo::wir
