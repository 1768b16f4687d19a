#pragma once
// The in-memory record of captured traffic. Bounded three ways: at most `max_flows` flows (the
// oldest evicted), `max_body_bytes` stored per body side (the rest counted, not kept), and
// `max_stored_bytes` of bodies over all flows (the oldest bodies emptied while over).
//
// Every operation runs under the store's mutex (TrafficState::flow_store) and never waits. An id
// that is not stored is ignored; no operation fails. The store sends nothing: callers emit the
// notifications whose params it returns, after releasing the lock.
//
// Order of calls for one flow (proxy and body tee): begin; update_request_meta, mark_modified,
// append_body(request side); set_response; append_body(response side) per chunk; then
// complete, or begin_finalize / clone_raw_resp / commit_decoded / complete when the response
// body is decoded in memory first (`end_body` is begin_finalize, then complete when no decode
// is due, under one lock).
//
// Every thread of the proxy takes the lock several times per exchange, so work that needs no
// lock stays outside it: `prepare` builds a new flow and its record before `begin`, and a flow
// that `begin` evicts is handed back to be freed after the lock is released.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flows/ring.h"
#include "flows/summary.h"
#include "protocol/messages.h"

namespace kelvo::flows {

using HeaderPairs = protocol::HeaderPairs;

// The request facts the proxy hands to `FlowStore::begin`.
struct FlowMeta {
  std::string client_addr;
  std::string method;
  std::string scheme;
  std::string host;
  std::string path;  // with query, as the proxy records it
  std::string http_version;
  std::optional<std::string> mapping_id;
};

// The stored body of one side.
struct BodyBuf {
  std::string data;         // the stored prefix
  std::uint64_t total = 0;  // every byte that passed, stored or not
  bool truncated = false;   // bytes were not stored because `data` was full
  bool dropped = false;     // the stored bytes were given up to the memory budget
};

struct Flow {
  std::uint64_t flow_id = 0;
  std::uint64_t seq = 0;  // number of the last numbered event (begin, ws message, completion)
  std::uint64_t ts = 0;   // wall clock at begin, ms since the epoch
  std::chrono::steady_clock::time_point started;
  std::string client_addr;
  std::string method;
  std::string scheme;
  std::string host;
  std::string path;
  std::string http_version;
  std::optional<std::string> mapping_id;
  HeaderPairs req_headers;
  HeaderPairs resp_headers;
  // The first "sec-fetch-dest" and "content-type" values, found once when the headers are set:
  // every listing and completion reads them, under the store's lock.
  std::optional<std::string> sec_fetch_dest;
  std::optional<std::string> content_type;
  BodyBuf req_body;
  BodyBuf resp_body;
  std::optional<std::uint16_t> status;
  std::optional<std::string> resp_http_version;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> encoded_resp_bytes;
  std::optional<std::string> decoded_encoding;
  std::optional<protocol::FlowError> error;
  std::vector<std::string> modified_by;  // no duplicates, in order of first addition
  bool completed = false;
  bool finalizing = false;
};

// Handed out by `begin_finalize`: decode `encoding` in memory, then commit and complete.
struct FinalizeTicket {
  std::string encoding;  // lower case
  std::optional<protocol::FlowError> error;
  std::uint64_t flow_id = 0;
};

// A flow built outside the store's lock, numbered and stored by `begin`. Flows are kept on the
// heap, one each, so that storing and evicting one under the lock moves a pointer, not a flow.
struct NewFlow {
  std::unique_ptr<Flow> flow;
  protocol::FlowBegan began;  // all but the numbers and the time, filled in by `begin`
  std::unique_ptr<Flow> evicted;  // out: the flow that `begin` evicted, to free after the lock
};

// What `end_body` did: handed out a finalisation, or completed the flow (or neither, when the
// flow is gone or already complete).
struct BodyEnd {
  std::optional<FinalizeTicket> ticket;
  std::optional<protocol::FlowCompleted> completed;
};

struct FlowObservation {
  std::uint64_t flow_id = 0;
  std::uint64_t ts = 0;
  std::string client_addr;
};

// The "flow.list" filter. Absent fields pass everything.
struct FlowFilter {
  std::optional<std::string> host;           // exact, ASCII case ignored
  std::optional<std::string> path_contains;  // substring, case ignored
  std::optional<std::string> method;         // exact, ASCII case ignored
  std::optional<std::string> status;         // "4xx" or "404"
  // When set (an MCP client with credential masking), "path_contains" tests the path as this
  // function masks it. The dispatcher passes masking::mask_url_query.
  std::string (*mask)(std::string_view path) = nullptr;
};

struct FilteredListing {
  std::vector<FlowSummary> flows;
  std::uint64_t matched_total = 0;
};

// Gives back a string's unused capacity when it is more than an eighth of it (one copy).
void trim_slack(std::string& s);

class FlowStore {
 public:
  static FlowStore with_caps(std::size_t max_flows, std::size_t body_cap, std::size_t total_cap);

  FlowStore(FlowStore&&) noexcept = default;
  FlowStore& operator=(FlowStore&&) noexcept = default;

  static NewFlow prepare(FlowMeta meta, HeaderPairs req_headers);
  protocol::FlowBegan begin(NewFlow& fresh);
  protocol::FlowBegan begin(FlowMeta meta, HeaderPairs req_headers);
  bool update_request_meta(std::uint64_t id, std::string method, std::string scheme,
                           std::string host, std::string path);
  void append_body(std::uint64_t id, bool is_response, std::string_view bytes);
  // The same for bytes the caller copied before taking the lock: the first piece of a body is
  // moved in, so the lock is held for no allocation or copy in the usual one-chunk exchange.
  // `bytes` is left empty or holds what was not taken (freed by the caller after the lock).
  // False once the body takes no more bytes (full, dropped, or the flow gone): later chunks
  // need not be copied, only counted with `append_body`.
  // `to_come` is how many bytes are known to follow (a body of known length): the buffer is
  // then sized once for the whole body instead of growing by doubling, which would leave up to
  // twice the stored bytes allocated.
  bool append_owned(std::uint64_t id, bool is_response, std::string&& bytes, std::uint64_t to_come = 0);
  // A body of unknown length has ended: gives back what its buffer's growth left unused.
  void settle_body(std::uint64_t id, bool is_response);
  void set_response(std::uint64_t id, std::uint16_t status, std::string http_version,
                    HeaderPairs headers);
  void mark_modified(std::uint64_t id, std::string_view tag);
  std::optional<protocol::FlowWsMessage> ws_message(std::uint64_t id, std::string dir,
                                                    std::string preview, std::uint64_t size);
  std::optional<FinalizeTicket> begin_finalize(std::uint64_t id, std::optional<protocol::FlowError> error);
  std::optional<std::string> clone_raw_resp(std::uint64_t id) const;
  bool commit_decoded(std::uint64_t id, std::string coding, std::string decoded);
  std::optional<protocol::FlowCompleted> complete(std::uint64_t id, std::optional<protocol::FlowError> error);
  BodyEnd end_body(std::uint64_t id, std::optional<protocol::FlowError> error);

  const Flow* detail(std::uint64_t id) const;
  // The newest flow whose request body the store cut at its cap and whose stored part is
  // `body`: what a caller holds when it repeats such a flow from its detail.
  std::optional<std::uint64_t> cut_request_body_of(std::string_view body) const;
  void clear();

  // Flows changed after `since`, in begin order; at most `limit` of them.
  std::vector<FlowSummary> list_since(std::uint64_t since, std::optional<std::uint64_t> limit) const;
  // The same under a filter; `newest_first` keeps the last `limit` matches (still in begin order).
  FilteredListing list_filtered(std::uint64_t since, std::optional<std::uint64_t> limit,
                                const FlowFilter& filter, bool newest_first) const;

  void raise_observation_watermark(std::uint64_t ms);
  std::uint64_t observation_watermark() const { return observation_watermark_; }
  std::vector<FlowObservation> observations() const;
  std::optional<std::uint64_t> oldest_ts() const;

  std::size_t len() const { return flows_.size(); }
  std::uint64_t next_id() const { return next_id_; }
  std::uint64_t next_seq() const { return next_seq_; }
  // The last sequence number handed out ("watermark" of "flow.list"); 0 before any.
  std::uint64_t last_seq() const { return next_seq_ - 1; }
  std::uint64_t stored_bytes() const { return stored_bytes_; }

 private:
  FlowStore(std::size_t max_flows, std::size_t body_cap, std::size_t total_cap);

  // Accounts for the oldest flow's eviction and moves it out into `fresh.evicted`; the caller
  // then drops or reuses its slot.
  void leave_front(NewFlow& fresh);
  Flow* find(std::uint64_t id);
  const Flow* find(std::uint64_t id) const;
  // Counts `size` bytes into `b` and returns how many of them it stores.
  std::size_t body_room(BodyBuf& b, std::size_t size);
  // Accounts `bytes` newly stored in flow `id` to the budget.
  void stored(std::uint64_t id, std::size_t bytes);
  void enforce_budget();
  void drop_body(BodyBuf& b);

  // Stored ids are always the contiguous range [first_id_, first_id_ + flows_.size()): ids grow
  // by one per begin and leave only from the front (eviction) or all at once (clear).
  Ring<std::unique_ptr<Flow>> flows_;  // never null
  std::uint64_t first_id_ = 1;
  std::uint64_t next_id_ = 1;
  std::uint64_t next_seq_ = 1;
  std::size_t max_flows_;
  std::size_t max_body_bytes_;
  std::size_t max_stored_bytes_;
  std::uint64_t stored_bytes_ = 0;
  // Flows with smaller ids hold no stored body bytes, so the budget's oldest-first walk starts
  // here instead of at the front every time (it would cost a walk over every flow per chunk).
  std::uint64_t budget_from_ = 0;
  std::uint64_t observation_watermark_ = 0;
};

// An "aborted" error is dropped when the exchange is in fact complete (HEAD, no-body status,
// or a content-length that the received bytes reach).
std::optional<protocol::FlowError> normalize_error(const Flow& flow, std::optional<protocol::FlowError> error);

// The one content coding of a response ("gzip", "x-gzip", "deflate", "br", "zstd"), lower case,
// or nothing when the content-encoding headers hold none, another, or more than one.
std::optional<std::string> single_known_encoding(const HeaderPairs& headers);

// The value of the first header named `name` (ASCII case ignored).
std::optional<std::string> first_header(const HeaderPairs& headers, std::string_view name);

}  // namespace kelvo::flows
