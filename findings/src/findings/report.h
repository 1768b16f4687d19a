#pragma once
// The versioned findings report: items, evidence and params, and their JSON form.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo::findings {

using TimeMs = std::uint64_t;

inline constexpr std::uint32_t kSchemaVersion = 1;

// ---- Evidence: what an item rests on, tagged by "kind" in JSON.

struct FlowEvidence {
  std::uint64_t flow_id = 0;
  std::optional<std::string> aspect;
};

struct FlowPairEvidence {
  std::vector<std::uint64_t> flow_ids;
  std::string relation;
};

struct ConsoleEvidence {
  std::uint64_t seq = 0;
};

// Written bare, without a tag.
using SnapshotValue = std::variant<std::uint64_t, bool, std::string>;

struct SnapshotEvidence {
  std::string field;
  SnapshotValue value;
  TimeMs observed_at = 0;
};

struct WindowEvidence {
  TimeMs start = 0;
  TimeMs end = 0;
};

struct AbsenceEvidence {
  std::string scope;
  TimeMs start = 0;
  TimeMs end = 0;
};

struct ProbeEvidence {
  std::string target;
  std::string outcome;
  TimeMs at = 0;
};

using Evidence = std::variant<FlowEvidence, FlowPairEvidence, ConsoleEvidence, SnapshotEvidence,
                              WindowEvidence, AbsenceEvidence, ProbeEvidence>;

// ---- Params: untagged shapes, the JSON object holds exactly the shape's keys.

struct NoParams {};

struct EndpointParams {
  std::uint16_t proxy_port = 0;
  std::uint16_t config_port = 0;
};

struct ProfilePushParams {
  TimeMs at = 0;
  std::uint64_t generation = 0;
};

struct PacFetchParams {
  TimeMs at = 0;
  std::string client;
  std::uint64_t generation = 0;
  bool is_latest_generation = false;
};

struct AtParams {
  TimeMs at = 0;
};

struct WindowParams {
  std::uint64_t count = 0;
  std::uint64_t window_ms = 0;
  bool recording_paused = false;
};

struct RemoteTrafficParams {
  std::uint64_t count = 0;
  TimeMs last_at = 0;
};

enum class DeviceRoutingNowReason {
  ProfileNotPushed,
  Observing,
  NoRemoteTrafficObserved,
  StalePresence,
};

const char* reason_text(DeviceRoutingNowReason reason);

struct RoutingParams {
  DeviceRoutingNowReason reason = DeviceRoutingNowReason::ProfileNotPushed;
  std::optional<std::uint64_t> observed_for_ms;
  std::optional<TimeMs> last_remote_at;
};

using Params = std::variant<NoParams, EndpointParams, ProfilePushParams, PacFetchParams, AtParams,
                            WindowParams, RemoteTrafficParams, RoutingParams>;

// ---- Items: tagged by "level" in JSON.

struct FactItem {
  std::string code;
  Params params;
  std::vector<Evidence> evidence;
};

struct FindingItem {
  std::string code;
  Params params;
  std::vector<Evidence> evidence;
  std::optional<std::string> time_semantics;
};

struct UnknownItem {
  std::string question;
  Params params;
  std::vector<Evidence> observed;
  std::vector<std::string> would_decide;
  std::optional<std::string> time_semantics;
};

using Item = std::variant<FactItem, FindingItem, UnknownItem>;

struct Report {
  std::uint32_t schema_version = kSchemaVersion;
  TimeMs generated_at = 0;
  std::vector<std::string> domains;
  std::vector<std::string> gated_domains;
  std::vector<Item> items;

  // The report as a generic JSON value: keys sorted, absent optionals left out.
  nlohmann::json serialize() const;
};

nlohmann::json to_json(const Evidence& evidence);
nlohmann::json to_json(const Params& params);
nlohmann::json to_json(const Item& item);

}  // namespace kelvo::findings
