// The notifications sent for every flow ("flow.began", "flow.completed", and one per recorded
// WebSocket message), written through BoundedLine: the same bytes as ObjectWriter would give
// (keys in declared order, every key present, absent optionals as null).
#include "protocol/bounded_line.h"
#include "protocol/protocol.h"

namespace kelvo::protocol {

std::string notify(std::string_view method, const FlowBegan& p) {
  using L = BoundedLine;
  BoundedLine line(L::kFixedRoom + L::text_bound(method) + L::text_bound(p.client_addr) + L::text_bound(p.method) +
                   L::text_bound(p.scheme) + L::text_bound(p.host) + L::text_bound(p.path) +
                   L::opt_text_bound(p.mapping_id) + L::opt_text_bound(p.sec_fetch_dest));
  line.raw("{\"method\":").text(method).raw(",\"params\":{\"seq\":").num(p.seq);
  line.raw(",\"flowId\":").num(p.flow_id).raw(",\"clientAddr\":").text(p.client_addr);
  line.raw(",\"method\":").text(p.method).raw(",\"scheme\":").text(p.scheme);
  line.raw(",\"host\":").text(p.host).raw(",\"path\":").text(p.path);
  line.raw(",\"mappingId\":").opt_text(p.mapping_id).raw(",\"ts\":").num(p.ts);
  line.raw(",\"secFetchDest\":").opt_text(p.sec_fetch_dest).raw("}}");
  return line.take();
}

std::string notify(std::string_view method, const FlowCompleted& p) {
  using L = BoundedLine;
  std::size_t bound = L::kFixedRoom + L::text_bound(method) + L::text_bound(p.http_version) +
                      L::opt_text_bound(p.content_type) + L::opt_text_bound(p.decoded_encoding);
  if (p.error) bound += L::text_bound(p.error->code) + L::text_bound(p.error->message);
  for (const auto& tag : p.modified_by) bound += L::text_bound(tag) + 1;
  BoundedLine line(bound);
  line.raw("{\"method\":").text(method).raw(",\"params\":{\"seq\":").num(p.seq);
  line.raw(",\"flowId\":").num(p.flow_id).raw(",\"status\":").num(p.status);
  line.raw(",\"durationMs\":").num(p.duration_ms).raw(",\"respSize\":").num(p.resp_size);
  line.raw(",\"httpVersion\":").text(p.http_version).raw(",\"contentType\":").opt_text(p.content_type);
  line.raw(",\"error\":");
  if (p.error) {
    line.raw("{\"code\":").text(p.error->code).raw(",\"message\":").text(p.error->message).raw("}");
  } else {
    line.raw("null");
  }
  line.raw(",\"modifiedBy\":[");
  for (std::size_t i = 0; i < p.modified_by.size(); ++i) {
    if (i) line.raw(",");
    line.text(p.modified_by[i]);
  }
  line.raw("],\"decodedEncoding\":").opt_text(p.decoded_encoding);
  line.raw(",\"encodedRespBytes\":").opt_num(p.encoded_resp_bytes);
  line.raw(",\"decodedRespBytes\":").opt_num(p.decoded_resp_bytes).raw("}}");
  return line.take();
}

std::string notify(std::string_view method, const FlowWsMessage& p) {
  using L = BoundedLine;
  BoundedLine line(L::kFixedRoom + L::text_bound(method) + L::text_bound(p.dir) + L::text_bound(p.preview));
  line.raw("{\"method\":").text(method).raw(",\"params\":{\"seq\":").num(p.seq);
  line.raw(",\"flowId\":").num(p.flow_id).raw(",\"dir\":").text(p.dir);
  line.raw(",\"preview\":").text(p.preview).raw(",\"size\":").num(p.size).raw("}}");
  return line.take();
}

}  // namespace kelvo::protocol
