#include "findings/report.h"

#include <gtest/gtest.h>

#include "findings/test_text.h"

namespace kelvo::findings {
namespace {

using test::compact;

struct EvidenceCase {
  const char* name;
  Evidence evidence;
  const char* json;
};

TEST(ReportJson, EvidenceKindsWithSortedKeysAndAbsentAspectLeftOut) {
  const EvidenceCase cases[] = {
      {"flow without aspect", FlowEvidence{7, std::nullopt}, R"({"flowId":7,"kind":"flow"})"},
      {"flow with aspect", FlowEvidence{7, "client_origin"},
       R"({"aspect":"client_origin","flowId":7,"kind":"flow"})"},
      {"flow pair", FlowPairEvidence{{3, 1}, "same_host"},
       R"({"flowIds":[3,1],"kind":"flow_pair","relation":"same_host"})"},
      {"console", ConsoleEvidence{12}, R"({"kind":"console","seq":12})"},
      {"snapshot number", SnapshotEvidence{"proxy_port", std::uint64_t{9400}, 5},
       R"({"field":"proxy_port","kind":"snapshot","observedAt":5,"value":9400})"},
      {"snapshot flag", SnapshotEvidence{"recording_paused", true, 5},
       R"({"field":"recording_paused","kind":"snapshot","observedAt":5,"value":true})"},
      {"snapshot text", SnapshotEvidence{"mode", std::string("on"), 5},
       R"({"field":"mode","kind":"snapshot","observedAt":5,"value":"on"})"},
      {"window", WindowEvidence{1, 2}, R"({"end":2,"kind":"window","start":1})"},
      {"absence", AbsenceEvidence{"flows", 1, 2},
       R"({"end":2,"kind":"absence","scope":"flows","start":1})"},
      {"probe", ProbeEvidence{"example.test:443", "ok", 9},
       R"({"at":9,"kind":"probe","outcome":"ok","target":"example.test:443"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.evidence).dump(), c.json) << c.name;
  }
}

TEST(ReportJson, ParamsShapesHoldOnlyTheirKeys) {
  const std::pair<Params, const char*> cases[] = {
      {NoParams{}, "{}"},
      {EndpointParams{9400, 9401}, R"({"configPort":9401,"proxyPort":9400})"},
      {ProfilePushParams{10, 2}, R"({"at":10,"generation":2})"},
      {PacFetchParams{10, "unknown", 2, false},
       R"({"at":10,"client":"unknown","generation":2,"isLatestGeneration":false})"},
      {AtParams{10}, R"({"at":10})"},
      {WindowParams{4, 60000, true}, R"({"count":4,"recordingPaused":true,"windowMs":60000})"},
      {RemoteTrafficParams{3, 10}, R"({"count":3,"lastAt":10})"},
      {RoutingParams{DeviceRoutingNowReason::ProfileNotPushed, std::nullopt, std::nullopt},
       R"({"reason":"profile_not_pushed"})"},
      {RoutingParams{DeviceRoutingNowReason::StalePresence, 120000, 10},
       R"({"lastRemoteAt":10,"observedForMs":120000,"reason":"stale_presence"})"},
      {RoutingParams{DeviceRoutingNowReason::Observing, 0, std::nullopt},
       R"({"observedForMs":0,"reason":"observing"})"},
      {RoutingParams{DeviceRoutingNowReason::NoRemoteTrafficObserved, 60000, std::nullopt},
       R"({"observedForMs":60000,"reason":"no_remote_traffic_observed"})"},
  };
  for (const auto& [params, json] : cases) EXPECT_EQ(to_json(params).dump(), json);
}

TEST(ReportJson, ItemLevelsAndOptionalTimeSemantics) {
  const std::pair<Item, const char*> cases[] = {
      {FactItem{"capture_path.x", NoParams{}, {}},
       R"({"code":"capture_path.x","evidence":[],"level":"fact","params":{}})"},
      {FindingItem{"capture_path.x", NoParams{}, {}, std::nullopt},
       R"({"code":"capture_path.x","evidence":[],"level":"finding","params":{}})"},
      {FindingItem{"capture_path.x", NoParams{}, {ConsoleEvidence{1}}, "since_push"},
       R"({"code":"capture_path.x","evidence":[{"kind":"console","seq":1}],"level":"finding",)"
       R"("params":{},"timeSemantics":"since_push"})"},
      {UnknownItem{"capture_path.q", NoParams{}, {}, {"capture_path.a", "capture_path.b"},
                   std::nullopt},
       R"({"level":"unknown","observed":[],"params":{},"question":"capture_path.q",)"
       R"("wouldDecide":["capture_path.a","capture_path.b"]})"},
      {UnknownItem{"capture_path.q",
                   RoutingParams{DeviceRoutingNowReason::ProfileNotPushed, std::nullopt,
                                 std::nullopt},
                   {}, {}, "now"},
       R"({"level":"unknown","observed":[],"params":{"reason":"profile_not_pushed"},)"
       R"("question":"capture_path.q","timeSemantics":"now","wouldDecide":[]})"},
  };
  for (const auto& [item, json] : cases) EXPECT_EQ(to_json(item).dump(), json);
}

TEST(ReportJson, CaDownloadFactExample) {
  const Item fact = FactItem{"capture_path.ca_downloaded", AtParams{1000},
                             {SnapshotEvidence{"ca_downloaded_at", std::uint64_t{1000}, 2000}}};
  EXPECT_EQ(to_json(fact).dump(), compact(R"({
    "code": "capture_path.ca_downloaded",
    "evidence": [{"field": "ca_downloaded_at", "kind": "snapshot", "observedAt": 2000, "value": 1000}],
    "level": "fact",
    "params": {"at": 1000}
  })"));
}

TEST(ReportJson, EmptyListsAreWrittenNotLeftOut) {
  Report report;
  report.generated_at = 42;
  EXPECT_EQ(report.serialize().dump(),
            R"({"domains":[],"gatedDomains":[],"generatedAt":42,"items":[],"schemaVersion":1})");
}

}  // namespace
}  // namespace kelvo::findings
