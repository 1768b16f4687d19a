// "flow.list" and "flow.getDetail" over a served socket, with flows put straight into the store:
// the exact reply lines, for app clients and for MCP clients with and without masking.
#include <gtest/gtest.h>

#include "ipc/test_client.h"
#include "protocol/base64.h"

namespace kelvo::ipc {
namespace {

using testing::LineClient;
using testing::TestServer;

using testing::kHelloApp;
using testing::kHelloMcp;

// Replaces every "{name}" in `text`.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    std::string key = "{" + name + "}";
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
  }
  return text;
}

const std::string kPlainBody = "{\"token\":\"body-credential-01\"}";
const std::string kMaskedBody = "{\"token\":\"body\xE2\x80\xA6l-01 (len 18, masked by Kelvo)\"}";

class FlowMethods : public ::testing::Test {
 protected:
  // Flow 1: a GET with a token in its query, answered 200 with a body and completed with an
  // error that names a URL; flow 2: a POST still waiting, with a request body.
  void SetUp() override {
    auto store = server.state().flow_store.lock();
    store->begin({"10.0.0.7:50000", "GET", "https", "api.example", "/v1/me?token=abcdefghijklmnop&page=2",
                  "HTTP/1.1", "m1"},
                 {{"Authorization", "Bearer abcdefghijklmnopqrstuvwxyz"}, {"Sec-Fetch-Dest", "empty"}});
    store->set_response(1, 200, "HTTP/1.1", {{"Content-Type", "application/json"}, {"Set-Cookie", "sid=1"}});
    store->append_body(1, true, kPlainBody);
    store->complete(1, protocol::FlowError{"stream_error", "reading https://api.example/v1/me?code=xyz failed"});
    store->begin({"10.0.0.7:50001", "POST", "http", "up.example", "/upload", "HTTP/1.1", std::nullopt}, {});
    store->append_body(2, false, "hi");
    ts1 = std::to_string(store->detail(1)->ts);
    ts2 = std::to_string(store->detail(2)->ts);
    dur1 = std::to_string(*store->detail(1)->duration_ms);
  }

  std::string client_call(const char* hello, McpPolicy policy, const std::string& request) {
    server.state().set_mcp_policy(policy);
    LineClient client(server.path());
    EXPECT_TRUE(client.send_line(hello));
    auto h = client.reply(1);
    EXPECT_TRUE(h && h->contains("result"));
    EXPECT_TRUE(client.send_line(request));
    return client.read_line().value_or("no reply");
  }

  std::string values(std::string text) {
    return fill(std::move(text), {{"ts1", ts1}, {"ts2", ts2}, {"dur1", dur1}});
  }

  TestServer server;
  std::string ts1, ts2, dur1;
};

const std::string kFlow1 =
    R"({"clientAddr":"10.0.0.7:50000","completed":true,"contentType":"application/json",)"
    R"("decodedEncoding":null,"decodedRespBytes":null,"durationMs":{dur1},"encodedRespBytes":null,)"
    R"("error":{"code":"stream_error","message":"{message1}"},"flowId":1,"host":"api.example",)"
    R"("mappingId":"m1","method":"GET","path":"{path1}","respSize":30,"scheme":"https",)"
    R"("secFetchDest":"empty","seq":2,"status":200,"ts":{ts1}})";
const std::string kFlow2 =
    R"({"clientAddr":"10.0.0.7:50001","completed":false,"contentType":null,"decodedEncoding":null,)"
    R"("decodedRespBytes":null,"durationMs":null,"encodedRespBytes":null,"error":null,"flowId":2,)"
    R"("host":"up.example","mappingId":null,"method":"POST","path":"/upload","respSize":0,"scheme":"http",)"
    R"("secFetchDest":null,"seq":3,"status":null,"ts":{ts2}})";

const std::string kPlainPath = "/v1/me?token=abcdefghijklmnop&page=2";
const std::string kPlainMessage = "reading https://api.example/v1/me?code=xyz failed";
const std::string kMaskedPath = "/v1/me?token=abcd\xE2\x80\xA6mnop (len 16, masked by Kelvo)&page=2";
const std::string kMaskedMessage = "reading https://api.example/v1/me?code=*** (masked by Kelvo) failed";

TEST_F(FlowMethods, ListEveryFlowForTheApp) {
  std::string want = R"({"id":2,"result":{"flows":[)" + kFlow1 + "," + kFlow2 + R"(],"watermark":3}})";
  want = fill(want, {{"path1", kPlainPath}, {"message1", kPlainMessage}});
  EXPECT_EQ(client_call(kHelloApp, McpPolicy{}, R"({"id":2,"method":"flow.list","params":{}})"), values(want));
}

TEST_F(FlowMethods, McpListIsMaskedWhenThePolicySaysSo) {
  const std::string request = R"({"id":2,"method":"flow.list","params":{"newestFirst":true,"limit":1,"sinceSeq":0}})";
  std::string masked = R"({"id":2,"result":{"flows":[)" + kFlow2 + R"(],"matchedTotal":2,"watermark":3}})";
  EXPECT_EQ(client_call(kHelloMcp, McpPolicy{true, true, false, false}, request), values(masked));

  const std::string since = R"({"id":2,"method":"flow.list","params":{"limit":1}})";
  std::string first = R"({"id":2,"result":{"flows":[)" + kFlow1 + R"(],"watermark":3}})";
  EXPECT_EQ(client_call(kHelloMcp, McpPolicy{true, true, false, false}, since),
            values(fill(first, {{"path1", kMaskedPath}, {"message1", kMaskedMessage}})));
  EXPECT_EQ(client_call(kHelloMcp, McpPolicy{true, false, false, false}, since),
            values(fill(first, {{"path1", kPlainPath}, {"message1", kPlainMessage}})));
}

TEST_F(FlowMethods, MaskedPathFilterDoesNotFindTheTokenValue) {
  const std::string request = R"({"id":2,"method":"flow.list","params":{"pathContains":"ABCDEFGHIJ"}})";
  EXPECT_EQ(client_call(kHelloMcp, McpPolicy{true, true, false, false}, request),
            R"({"id":2,"result":{"flows":[],"matchedTotal":0,"watermark":3}})");
  EXPECT_EQ(client_call(kHelloApp, McpPolicy{}, request).find(R"("matchedTotal":1)") != std::string::npos, true);
}

TEST_F(FlowMethods, DetailMasksHeadersAndCredentialMembersOfBodies) {
  const std::string request = R"({"id":2,"method":"flow.getDetail","params":{"flowId":1}})";
  const std::string detail =
      R"({"id":2,"result":{"reqBodyB64":"","reqBodyMeta":{"dropped":false,"total":0,"truncated":false},)"
      R"("reqHeaders":[["Authorization","{auth}"],["Sec-Fetch-Dest","empty"]],)"
      R"("respBodyB64":"{body}",)"
      R"("respBodyMeta":{"dropped":false,"total":30,"truncated":false},)"
      R"("respHeaders":[["Content-Type","application/json"],["Set-Cookie","{cookie}"]],"summary":)" +
      kFlow1 + "}}";
  EXPECT_EQ(client_call(kHelloMcp, McpPolicy{true, true, false, false}, request),
            values(fill(detail, {{"auth", "Bearer abcd\xE2\x80\xA6wxyz (len 26, masked by Kelvo)"},
                                 {"cookie", "*** (masked by Kelvo)"},
                                 {"body", protocol::base64_encode(kMaskedBody)},
                                 {"path1", kMaskedPath},
                                 {"message1", kMaskedMessage}})));
  EXPECT_EQ(client_call(kHelloApp, McpPolicy{}, request),
            values(fill(detail, {{"auth", "Bearer abcdefghijklmnopqrstuvwxyz"},
                                 {"cookie", "sid=1"},
                                 {"body", protocol::base64_encode(kPlainBody)},
                                 {"path1", kPlainPath},
                                 {"message1", kPlainMessage}})));
}

TEST_F(FlowMethods, DetailOfAnEvictedFlowIsNotFound) {
  {
    auto store = server.state().flow_store.lock();
    for (int i = 0; i < 2000; ++i) store->begin({}, {});
  }
  EXPECT_EQ(client_call(kHelloApp, McpPolicy{}, R"({"id":2,"method":"flow.getDetail","params":{"flowId":1}})"),
            R"({"id":2,"error":{"code":"not_found","message":"flow 1"}})");
  EXPECT_EQ(client_call(kHelloApp, McpPolicy{}, R"({"id":2,"method":"flow.getDetail","params":{"flowId":"7"}})"),
            R"({"id":2,"error":{"code":"bad_params","message":"invalid type: string \"7\", expected u64"}})");
}

TEST_F(FlowMethods, LongListingsKeepTheirPlaceAmongPipelinedReplies) {
  // Long replies leave from their own buffer, short ones in a shared batch: in any mix, each
  // arrives whole and in the order asked.
  {
    auto store = server.state().flow_store.lock();
    for (int i = 0; i < 300; ++i)
      store->begin({"", "GET", "http", "h.example", "/" + std::string(200, 'p'), "HTTP/1.1", std::nullopt}, {});
  }
  LineClient client(server.path());
  std::string burst;
  for (int id = 2; id < 12; ++id) {
    const std::string params = id % 3 != 0 ? "{}" : R"({"limit":1})";
    burst += R"({"id":)" + std::to_string(id) + R"(,"method":"flow.list","params":)" + params + "}\n";
  }
  ASSERT_TRUE(client.send_raw(burst));
  for (int id = 2; id < 12; ++id) {
    auto line = client.read_line();
    ASSERT_TRUE(line);
    auto reply = nlohmann::json::parse(*line);
    EXPECT_EQ(reply["id"], id);
    const bool whole = id % 3 != 0;
    EXPECT_EQ(reply["result"]["flows"].size(), whole ? 302u : 1u);
    if (whole) {
      EXPECT_GT(line->size(), 16384u);
    }
  }
}

}  // namespace
}  // namespace kelvo::ipc
