#include <algorithm>
#include <limits>

#include "flows/flows.h"
#include "rules/text_case.h"

namespace kelvo::flows {
namespace {

std::uint64_t wall_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto d = std::chrono::steady_clock::now() - since;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

FlowStore::FlowStore(std::size_t max_flows, std::size_t body_cap, std::size_t total_cap)
    : max_flows_(max_flows),
      max_body_bytes_(body_cap),
      max_stored_bytes_(total_cap),
      observation_watermark_(wall_ms()) {}

FlowStore FlowStore::with_caps(std::size_t max_flows, std::size_t body_cap, std::size_t total_cap) {
  return FlowStore(max_flows, body_cap, total_cap);
}

Flow* FlowStore::find(std::uint64_t id) {
  if (id < first_id_ || id - first_id_ >= flows_.size()) return nullptr;
  return flows_[id - first_id_].get();
}

const Flow* FlowStore::find(std::uint64_t id) const {
  if (id < first_id_ || id - first_id_ >= flows_.size()) return nullptr;
  return flows_[id - first_id_].get();
}

const Flow* FlowStore::detail(std::uint64_t id) const { return find(id); }

std::optional<std::uint64_t> FlowStore::cut_request_body_of(std::string_view body) const {
  if (body.empty()) return std::nullopt;
  for (std::size_t i = flows_.size(); i-- > 0;) {
    const BodyBuf& b = flows_[i]->req_body;
    if (b.truncated && b.data.size() == body.size() && b.data == body) return first_id_ + i;
  }
  return std::nullopt;
}

NewFlow FlowStore::prepare(FlowMeta meta, HeaderPairs req_headers) {
  NewFlow out;
  out.flow = std::make_unique<Flow>();
  Flow& f = *out.flow;
  f.client_addr = std::move(meta.client_addr);
  f.method = std::move(meta.method);
  f.scheme = std::move(meta.scheme);
  f.host = std::move(meta.host);
  f.path = std::move(meta.path);
  f.http_version = std::move(meta.http_version);
  f.mapping_id = std::move(meta.mapping_id);
  f.req_headers = std::move(req_headers);
  f.sec_fetch_dest = flows::first_header(f.req_headers, "sec-fetch-dest");

  out.began = began_of(f);
  return out;
}

protocol::FlowBegan FlowStore::begin(NewFlow& fresh) {
  const std::uint64_t id = next_id_++;
  const std::uint64_t seq = next_seq_++;
  if (flows_.empty()) first_id_ = id;

  Flow& f = *fresh.flow;
  f.flow_id = id;
  f.seq = seq;
  f.ts = wall_ms();
  f.started = std::chrono::steady_clock::now();
  protocol::FlowBegan began = std::move(fresh.began);
  began.seq = seq;
  began.flow_id = id;
  began.ts = f.ts;

  if (!flows_.empty() && flows_.size() >= max_flows_) {
    // Full: the oldest is moved out once, to be freed after the lock, and the new flow takes
    // its slot.
    leave_front(fresh);
    flows_.replace_front(std::move(fresh.flow));
    return began;
  }
  flows_.push_back(std::move(fresh.flow));
  while (flows_.size() > max_flows_) {
    leave_front(fresh);
    flows_.pop_front();
  }
  return began;
}

void FlowStore::leave_front(NewFlow& fresh) {
  Flow& old = *flows_.front();
  stored_bytes_ -= old.req_body.data.size() + old.resp_body.data.size();
  raise_observation_watermark(old.ts);
  fresh.evicted = std::move(flows_.front());
  ++first_id_;
}

protocol::FlowBegan FlowStore::begin(FlowMeta meta, HeaderPairs req_headers) {
  NewFlow fresh = prepare(std::move(meta), std::move(req_headers));
  return begin(fresh);
}

bool FlowStore::update_request_meta(std::uint64_t id, std::string method, std::string scheme,
                                    std::string host, std::string path) {
  Flow* f = find(id);
  if (!f) return false;
  f->method = std::move(method);
  f->scheme = std::move(scheme);
  f->host = std::move(host);
  f->path = std::move(path);
  return true;
}

void FlowStore::append_body(std::uint64_t id, bool is_response, std::string_view bytes) {
  Flow* f = find(id);
  if (!f) return;
  BodyBuf& b = is_response ? f->resp_body : f->req_body;
  std::size_t take = body_room(b, bytes.size());
  if (take == 0) return;
  b.data.append(bytes.data(), take);
  stored(id, take);
}

bool FlowStore::append_owned(std::uint64_t id, bool is_response, std::string&& bytes, std::uint64_t to_come) {
  Flow* f = find(id);
  if (!f) return false;
  BodyBuf& b = is_response ? f->resp_body : f->req_body;
  std::size_t take = body_room(b, bytes.size());
  if (take > 0) {
    const std::size_t whole = std::min<std::uint64_t>(b.data.size() + take + to_come, max_body_bytes_);
    if (b.data.empty() && take == bytes.size() && whole == take) {
      b.data.swap(bytes);  // the empty buffer goes back to be freed after the lock
    } else {
      if (to_come > 0 && b.data.capacity() < whole) b.data.reserve(whole);
      b.data.append(bytes.data(), take);
    }
    stored(id, take);
  }
  return !b.dropped && !b.truncated && b.data.size() < max_body_bytes_;
}

void FlowStore::settle_body(std::uint64_t id, bool is_response) {
  if (Flow* f = find(id)) trim_slack(is_response ? f->resp_body.data : f->req_body.data);
}

void trim_slack(std::string& s) {
  if (s.capacity() - s.size() > s.capacity() / 8) s.shrink_to_fit();
}

std::size_t FlowStore::body_room(BodyBuf& b, std::size_t size) {
  b.total += size;
  if (b.dropped) return 0;
  std::size_t room = b.data.size() >= max_body_bytes_ ? 0 : max_body_bytes_ - b.data.size();
  if (room < size) b.truncated = true;
  return std::min(room, size);
}

void FlowStore::stored(std::uint64_t id, std::size_t bytes) {
  stored_bytes_ += bytes;
  budget_from_ = std::min(budget_from_, id);
  enforce_budget();
}

void FlowStore::drop_body(BodyBuf& b) {
  if (b.data.empty()) return;
  stored_bytes_ -= b.data.size();
  b.data.clear();
  b.data.shrink_to_fit();
  b.dropped = true;
}

void FlowStore::enforce_budget() {
  if (stored_bytes_ <= max_stored_bytes_) return;
  for (std::uint64_t id = std::max(budget_from_, first_id_); id - first_id_ < flows_.size(); ++id) {
    Flow& f = *flows_[id - first_id_];
    drop_body(f.req_body);
    drop_body(f.resp_body);
    budget_from_ = id + 1;
    if (stored_bytes_ <= max_stored_bytes_) return;
  }
}

void FlowStore::set_response(std::uint64_t id, std::uint16_t status, std::string http_version,
                             HeaderPairs headers) {
  Flow* f = find(id);
  if (!f) return;
  f->status = status;
  f->resp_http_version = std::move(http_version);
  f->content_type = flows::first_header(headers, "content-type");
  f->resp_headers = std::move(headers);
}

void FlowStore::mark_modified(std::uint64_t id, std::string_view tag) {
  Flow* f = find(id);
  if (!f) return;
  if (std::find(f->modified_by.begin(), f->modified_by.end(), tag) != f->modified_by.end()) return;
  f->modified_by.emplace_back(tag);
}

std::optional<protocol::FlowWsMessage> FlowStore::ws_message(std::uint64_t id, std::string dir,
                                                             std::string preview,
                                                             std::uint64_t size) {
  const std::uint64_t seq = next_seq_++;
  Flow* f = find(id);
  if (!f) return std::nullopt;
  f->seq = seq;
  return protocol::FlowWsMessage{seq, id, std::move(dir), std::move(preview), size};
}

namespace {

bool no_body_status(const std::optional<std::uint16_t>& s) {
  return s && ((*s >= 100 && *s <= 199) || *s == 204 || *s == 304);
}

}  // namespace

std::optional<FinalizeTicket> FlowStore::begin_finalize(std::uint64_t id,
                                                        std::optional<protocol::FlowError> error) {
  Flow* f = find(id);
  if (!f || f->completed || f->finalizing) return std::nullopt;
  if (flows::normalize_error(*f, error)) return std::nullopt;
  if (rules::text::ascii_iequal(f->method, "HEAD")) return std::nullopt;
  if (no_body_status(f->status)) return std::nullopt;
  if (f->resp_body.truncated || f->resp_body.dropped || f->resp_body.data.empty()) {
    return std::nullopt;
  }
  auto coding = flows::single_known_encoding(f->resp_headers);
  if (!coding) return std::nullopt;
  f->finalizing = true;
  f->duration_ms = elapsed_ms(f->started);
  return FinalizeTicket{std::move(*coding), std::move(error), id};
}

std::optional<std::string> FlowStore::clone_raw_resp(std::uint64_t id) const {
  const Flow* f = find(id);
  if (!f || !f->finalizing || f->resp_body.dropped) return std::nullopt;
  return f->resp_body.data;
}

bool FlowStore::commit_decoded(std::uint64_t id, std::string coding, std::string decoded) {
  Flow* f = find(id);
  if (!f || !f->finalizing || f->completed || f->resp_body.dropped) return false;
  BodyBuf& b = f->resp_body;
  f->encoded_resp_bytes = b.total;
  const std::uint64_t old_len = b.data.size();
  const std::uint64_t new_len = decoded.size();
  b.data = std::move(decoded);
  b.total = new_len;
  f->decoded_encoding = std::move(coding);
  std::uint64_t base = stored_bytes_ >= old_len ? stored_bytes_ - old_len : 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  stored_bytes_ = base > kMax - new_len ? kMax : base + new_len;
  budget_from_ = std::min(budget_from_, id);
  enforce_budget();
  return true;
}

std::optional<protocol::FlowCompleted> FlowStore::complete(std::uint64_t id,
                                                           std::optional<protocol::FlowError> error) {
  const std::uint64_t seq = next_seq_++;
  Flow* f = find(id);
  if (!f || f->completed) return std::nullopt;
  auto normalized = flows::normalize_error(*f, std::move(error));
  f->completed = true;
  f->seq = seq;
  if (!f->duration_ms) f->duration_ms = elapsed_ms(f->started);
  f->finalizing = false;
  f->error = normalized;

  protocol::FlowCompleted c;
  c.seq = seq;
  c.flow_id = id;
  c.status = f->status.value_or(0);
  c.duration_ms = *f->duration_ms;
  c.resp_size = f->encoded_resp_bytes.value_or(f->resp_body.total);
  c.http_version = f->resp_http_version.value_or(f->http_version);
  c.content_type = f->content_type;
  c.error = std::move(normalized);
  c.modified_by = f->modified_by;
  c.decoded_encoding = f->decoded_encoding;
  c.encoded_resp_bytes = f->encoded_resp_bytes;
  if (f->decoded_encoding) c.decoded_resp_bytes = f->resp_body.total;
  return c;
}

BodyEnd FlowStore::end_body(std::uint64_t id, std::optional<protocol::FlowError> error) {
  BodyEnd out;
  out.ticket = begin_finalize(id, error);
  if (!out.ticket) out.completed = complete(id, std::move(error));
  return out;
}

void FlowStore::clear() {
  flows_.clear();
  first_id_ = next_id_;
  stored_bytes_ = 0;
  raise_observation_watermark(wall_ms());
}

void FlowStore::raise_observation_watermark(std::uint64_t ms) {
  observation_watermark_ = std::max(observation_watermark_, ms);
}

std::vector<FlowObservation> FlowStore::observations() const {
  std::vector<FlowObservation> out;
  out.reserve(flows_.size());
  for (const auto& f : flows_) out.push_back({f->flow_id, f->ts, f->client_addr});
  return out;
}

std::optional<std::uint64_t> FlowStore::oldest_ts() const {
  if (flows_.empty()) return std::nullopt;
  return flows_.front()->ts;
}

}  // namespace kelvo::flows
