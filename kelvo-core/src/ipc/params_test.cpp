// The parameter structs read from "params" values, and the profile fields' base64.
#include "ipc/params.h"

#include <gtest/gtest.h>

namespace kelvo::ipc {
namespace {

using nlohmann::json;

template <class P>
std::string error_of(const char* params) {
  auto r = read_params<P>(json::parse(params));
  return r ? "" : r.error();
}

TEST(Params, RecordsAndTheirFaults) {
  EXPECT_EQ(error_of<ListParams>("null"), "invalid type: null, expected struct ListParams");
  EXPECT_EQ(error_of<ListParams>("{}"), "");
  EXPECT_EQ(error_of<ListParams>("[]"), "");
  EXPECT_EQ(error_of<ListParams>(R"({"sinceSeq":null})"), "invalid type: null, expected u64");
  EXPECT_EQ(error_of<ListParams>(R"({"host":null})"), "");
  EXPECT_EQ(error_of<ListParams>(R"({"newestFirst":null})"), "invalid type: null, expected a boolean");
  EXPECT_EQ(error_of<DetailParams>(R"({"flowId":"7"})"), "invalid type: string \"7\", expected u64");
  EXPECT_EQ(error_of<DetailParams>(R"({"flowId":7.0})"), "invalid type: floating point `7.0`, expected u64");
  EXPECT_EQ(error_of<DetailParams>(R"({"FlowId":7})"), "missing field `flowId`");
  EXPECT_EQ(error_of<DetailParams>("[]"), "invalid length 0, expected struct DetailParams with 1 element");
  EXPECT_EQ(error_of<ProbeParams>(R"({"host":"h","port":65536})"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(error_of<ProbeParams>(R"({"host":"h","port":0})"), "");
  EXPECT_EQ(error_of<RequestSendParams>(R"({"method":"GET","url":"u","headers":[["a"]],"bodyB64":""})"),
            "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(error_of<RequestSendParams>(R"({"method":"GET","url":"u","headers":[["a","b","c"]],"bodyB64":""})"),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(error_of<RequestSendParams>(R"({"method":"GET","url":"u","headers":[{"a":"b"}],"bodyB64":""})"),
            "invalid type: map, expected a tuple of size 2");
  EXPECT_EQ(error_of<RequestSendParams>(R"(["GET"])"), "invalid length 1, expected struct RequestSendParams with 4 elements");
  EXPECT_EQ(error_of<ProfileParams>("[]"), "invalid length 0, expected struct ProfileParams with 3 elements");
  EXPECT_EQ(error_of<WirSetPolicyParams>("{}"), "missing field `inspectionEnabled`");
  EXPECT_EQ(error_of<WirClearConsoleParams>("5"), "invalid type: integer `5`, expected struct WirClearConsoleParams");
  EXPECT_EQ(error_of<WirEvaluateParams>(R"(["p"])"), "invalid length 1, expected struct WirEvaluateParams with 2 elements");
  EXPECT_EQ(error_of<WirConsoleMessagesParams>("[]"),
            "invalid length 0, expected struct WirConsoleMessagesParams with 5 elements");
  EXPECT_EQ(error_of<McpSetPolicyParams>("[]"), "invalid length 0, expected struct McpSetPolicyParams with 4 elements");
  EXPECT_EQ(error_of<CacheDisableParams>("[]"), "invalid length 0, expected struct CacheDisableParams with 1 element");
  EXPECT_EQ(error_of<FlowSetPausedParams>("true"), "invalid type: boolean `true`, expected struct FlowSetPausedParams");
}

TEST(Params, DefaultsAndOptionals) {
  auto list = read_params<ListParams>(json::parse(R"({"sinceSeq":3,"limit":null,"status":"2xx","newestFirst":true})"));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->since_seq, 3u);
  EXPECT_FALSE(list->limit);
  EXPECT_EQ(list->status, "2xx");
  EXPECT_TRUE(list->newest_first);

  auto console = read_params<WirConsoleMessagesParams>(json::parse(R"({"pageHandle":"p1","sinceSeq":null})"));
  ASSERT_TRUE(console) << console.error();
  EXPECT_FALSE(console->since_seq);
  EXPECT_FALSE(console->limit);
  EXPECT_FALSE(console->newest_first);
  EXPECT_FALSE(console->level);

  auto policy = read_params<McpSetPolicyParams>(json::parse("[true,false]"));
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_TRUE(policy->enabled);
  EXPECT_FALSE(policy->mask_credentials || policy->allow_console_read || policy->allow_eval);

  auto hello = read_params<HelloParams>(json::parse("[1]"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->protocol_version, 1u);
  EXPECT_FALSE(hello->client_kind);

  // A key written twice in the line keeps its last value.
  auto detail = read_params<DetailParams>(json::parse(R"({"flowId":1,"flowId":9,"extra":{"a":[1]}})"));
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->flow_id, 9u);
}

TEST(Params, ProfileFieldsDecodeStrictly) {
  auto decode = [](const char* params) {
    auto p = read_params<ProfileParams>(json::parse(params));
    EXPECT_TRUE(p) << p.error();
    return decode_profile(*p);
  };
  auto ok = decode(R"({"mobileconfigB64":"aGk=","pac":"x","caOnlyMobileconfigB64":null})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->mobileconfig, "hi");
  EXPECT_FALSE(ok->ca_only_mobileconfig);

  auto both = decode(R"({"mobileconfigB64":"","pac":"x","caOnlyMobileconfigB64":"aGk="})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->ca_only_mobileconfig, "hi");

  EXPECT_EQ(decode(R"({"mobileconfigB64":"aG\nk=","pac":"x"})").error(), "Invalid symbol 10, offset 2.");
  EXPECT_EQ(decode(R"({"mobileconfigB64":"aGk","pac":"x"})").error(), "Invalid padding");
  EXPECT_EQ(decode(R"({"mobileconfigB64":"aGk=","pac":"x","caOnlyMobileconfigB64":"aGl="})").error(),
            "Invalid last symbol 108, offset 2.");
}

}  // namespace
}  // namespace kelvo::ipc
