#include "findings/report.h"

namespace kelvo::findings {
namespace {

using nlohmann::json;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

json evidence_list(const std::vector<Evidence>& list) {
  json out = json::array();
  for (const auto& e : list) out.push_back(to_json(e));
  return out;
}

}  // namespace

const char* reason_text(DeviceRoutingNowReason reason) {
  switch (reason) {
    case DeviceRoutingNowReason::ProfileNotPushed: return "profile_not_pushed";
    case DeviceRoutingNowReason::Observing: return "observing";
    case DeviceRoutingNowReason::NoRemoteTrafficObserved: return "no_remote_traffic_observed";
    case DeviceRoutingNowReason::StalePresence: return "stale_presence";
  }
  return "observing";  // unreachable: every enumerator is handled above
}

json to_json(const Evidence& evidence) {
  return std::visit(
      Overloaded{
          [](const FlowEvidence& e) {
            json o = {{"kind", "flow"}, {"flowId", e.flow_id}};
            if (e.aspect) o["aspect"] = *e.aspect;
            return o;
          },
          [](const FlowPairEvidence& e) {
            return json{{"kind", "flow_pair"}, {"flowIds", e.flow_ids}, {"relation", e.relation}};
          },
          [](const ConsoleEvidence& e) { return json{{"kind", "console"}, {"seq", e.seq}}; },
          [](const SnapshotEvidence& e) {
            json o = {{"kind", "snapshot"}, {"field", e.field}, {"observedAt", e.observed_at}};
            std::visit([&](const auto& v) { o["value"] = v; }, e.value);
            return o;
          },
          [](const WindowEvidence& e) {
            return json{{"kind", "window"}, {"start", e.start}, {"end", e.end}};
          },
          [](const AbsenceEvidence& e) {
            return json{{"kind", "absence"}, {"scope", e.scope}, {"start", e.start}, {"end", e.end}};
          },
          [](const ProbeEvidence& e) {
            return json{{"kind", "probe"}, {"target", e.target}, {"outcome", e.outcome}, {"at", e.at}};
          },
      },
      evidence);
}

json to_json(const Params& params) {
  return std::visit(
      Overloaded{
          [](const NoParams&) { return json::object(); },
          [](const EndpointParams& p) {
            return json{{"proxyPort", p.proxy_port}, {"configPort", p.config_port}};
          },
          [](const ProfilePushParams& p) {
            return json{{"at", p.at}, {"generation", p.generation}};
          },
          [](const PacFetchParams& p) {
            return json{{"at", p.at},
                        {"client", p.client},
                        {"generation", p.generation},
                        {"isLatestGeneration", p.is_latest_generation}};
          },
          [](const AtParams& p) { return json{{"at", p.at}}; },
          [](const WindowParams& p) {
            return json{{"count", p.count},
                        {"windowMs", p.window_ms},
                        {"recordingPaused", p.recording_paused}};
          },
          [](const RemoteTrafficParams& p) {
            return json{{"count", p.count}, {"lastAt", p.last_at}};
          },
          [](const RoutingParams& p) {
            json o = {{"reason", reason_text(p.reason)}};
            if (p.observed_for_ms) o["observedForMs"] = *p.observed_for_ms;
            if (p.last_remote_at) o["lastRemoteAt"] = *p.last_remote_at;
            return o;
          },
      },
      params);
}

json to_json(const Item& item) {
  return std::visit(
      Overloaded{
          [](const FactItem& i) {
            return json{{"level", "fact"},
                        {"code", i.code},
                        {"params", to_json(i.params)},
                        {"evidence", evidence_list(i.evidence)}};
          },
          [](const FindingItem& i) {
            json o = {{"level", "finding"},
                      {"code", i.code},
                      {"params", to_json(i.params)},
                      {"evidence", evidence_list(i.evidence)}};
            if (i.time_semantics) o["timeSemantics"] = *i.time_semantics;
            return o;
          },
          [](const UnknownItem& i) {
            json o = {{"level", "unknown"},
                      {"question", i.question},
                      {"params", to_json(i.params)},
                      {"observed", evidence_list(i.observed)},
                      {"wouldDecide", i.would_decide}};
            if (i.time_semantics) o["timeSemantics"] = *i.time_semantics;
            return o;
          },
      },
      item);
}

json Report::serialize() const {
  json items_json = json::array();
  for (const auto& item : items) items_json.push_back(to_json(item));
  // json{{"k", std::vector{}}} gives [] rather than null, so empty lists stay present.
  return json{{"schemaVersion", schema_version},
              {"generatedAt", generated_at},
              {"domains", json(domains)},
              {"gatedDomains", json(gated_domains)},
              {"items", std::move(items_json)}};
}

}  // namespace kelvo::findings
