#include "flows/summary.h"

#include "flows/flows.h"

namespace kelvo::flows {
namespace {

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

protocol::FlowBegan began_of(const Flow& f) {
  protocol::FlowBegan b;
  b.seq = f.seq;
  b.flow_id = f.flow_id;
  b.client_addr = f.client_addr;
  b.method = f.method;
  b.scheme = f.scheme;
  b.host = f.host;
  b.path = f.path;
  b.mapping_id = f.mapping_id;
  b.ts = f.ts;
  b.sec_fetch_dest = f.sec_fetch_dest;
  return b;
}

FlowSummary FlowSummary::from(const Flow& f) {
  FlowSummary s;
  static_cast<protocol::FlowBegan&>(s) = began_of(f);
  s.status = f.status;
  s.duration_ms = f.duration_ms;
  s.resp_size = f.encoded_resp_bytes.value_or(f.resp_body.total);
  s.completed = f.completed;
  s.error = f.error;
  s.content_type = f.content_type;
  s.decoded_encoding = f.decoded_encoding;
  s.encoded_resp_bytes = f.encoded_resp_bytes;
  if (f.decoded_encoding) s.decoded_resp_bytes = f.resp_body.total;
  return s;
}

nlohmann::json FlowSummary::to_json() const {
  // Keys in sorted order, each placed at the end: no search per key.
  nlohmann::json::object_t o;
  auto put = [&o](const char* key, nlohmann::json v) { o.emplace_hint(o.end(), key, std::move(v)); };
  put("clientAddr", client_addr);
  put("completed", completed);
  put("contentType", or_null(content_type));
  put("decodedEncoding", or_null(decoded_encoding));
  put("decodedRespBytes", or_null(decoded_resp_bytes));
  put("durationMs", or_null(duration_ms));
  put("encodedRespBytes", or_null(encoded_resp_bytes));
  put("error", error ? nlohmann::json{{"code", error->code}, {"message", error->message}} : nlohmann::json(nullptr));
  put("flowId", flow_id);
  put("host", host);
  put("mappingId", or_null(mapping_id));
  put("method", method);
  put("path", path);
  put("respSize", resp_size);
  put("scheme", scheme);
  put("secFetchDest", or_null(sec_fetch_dest));
  put("seq", seq);
  put("status", or_null(status));
  put("ts", ts);
  return nlohmann::json(std::move(o));
}

nlohmann::json body_meta_json(const BodyBuf& body) {
  return {{"dropped", body.dropped}, {"total", body.total}, {"truncated", body.truncated}};
}

}  // namespace kelvo::flows
