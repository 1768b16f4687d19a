#include <gtest/gtest.h>

#include <algorithm>

#include "flows/flows.h"

namespace kelvo::flows {
namespace {

constexpr std::size_t kFlows = 2000;
constexpr std::size_t kBody = 2097152;
constexpr std::size_t kTotal = 67108864;

FlowStore real_store() { return FlowStore::with_caps(kFlows, kBody, kTotal); }

FlowMeta meta(std::string method = "GET", std::string host = "a.example",
              std::string path = "/") {
  return FlowMeta{"10.0.0.2:5000", std::move(method), "https", std::move(host), std::move(path),
                  "HTTP/1.1", std::nullopt};
}

TEST(FlowStore, IdsAndSequenceNumbersStartAtOne) {
  auto s = real_store();
  EXPECT_EQ(s.last_seq(), 0u);
  auto b = s.begin(meta(), {{"Sec-Fetch-Dest", "document"}, {"sec-fetch-dest", "image"}});
  EXPECT_EQ(b.flow_id, 1u);
  EXPECT_EQ(b.seq, 1u);
  EXPECT_EQ(b.sec_fetch_dest, "document");
  // A completion for an id that is not stored still uses up a number.
  EXPECT_FALSE(s.complete(99, std::nullopt));
  auto b2 = s.begin(meta(), {});
  EXPECT_EQ(b2.flow_id, 2u);
  EXPECT_EQ(b2.seq, 3u);
  EXPECT_EQ(s.last_seq(), 3u);
  EXPECT_EQ(s.next_id(), 3u);
}

TEST(FlowStore, FlowBeyondTheLimitEvictsTheOldest) {
  auto s = real_store();
  for (std::size_t i = 0; i < kFlows; ++i) s.begin(meta(), {});
  s.append_body(1, false, "hello");
  EXPECT_EQ(s.stored_bytes(), 5u);
  auto first_ts = s.detail(1)->ts;
  s.begin(meta(), {});
  EXPECT_EQ(s.len(), kFlows);
  EXPECT_EQ(s.detail(1), nullptr);
  ASSERT_NE(s.detail(2), nullptr);
  ASSERT_NE(s.detail(kFlows + 1), nullptr);
  EXPECT_EQ(s.stored_bytes(), 0u);
  EXPECT_GE(s.observation_watermark(), first_ts);
  EXPECT_EQ(*s.oldest_ts(), s.detail(2)->ts);
}

TEST(FlowStore, PreparedFlowHandsBackTheOneItEvicts) {
  auto s = FlowStore::with_caps(2, kBody, kTotal);
  s.begin(meta("GET", "one.example"), {});
  s.append_body(1, true, "old body");
  s.begin(meta(), {});
  NewFlow fresh = FlowStore::prepare(meta("PUT", "three.example", "/x"), {{"sec-fetch-dest", "image"}});
  EXPECT_EQ(fresh.began.host, "three.example");
  auto b = s.begin(fresh);
  EXPECT_EQ(b.flow_id, 3u);
  EXPECT_EQ(b.seq, 3u);
  EXPECT_EQ(b.method, "PUT");
  EXPECT_EQ(b.sec_fetch_dest, "image");
  EXPECT_EQ(b.ts, s.detail(3)->ts);
  ASSERT_TRUE(fresh.evicted);
  EXPECT_EQ(fresh.evicted->host, "one.example");
  EXPECT_EQ(fresh.evicted->resp_body.data, "old body");
  EXPECT_EQ(s.stored_bytes(), 0u);
  EXPECT_EQ(s.detail(3)->path, "/x");
}

TEST(FlowStore, BodyEndFinalizesOrCompletes) {
  struct Case {
    const char* name;
    const char* coding;  // content-encoding of the response, or none
    bool already_complete;
    bool ticket, completed;
  };
  const Case cases[] = {
      {"plain body completes", nullptr, false, false, true},
      {"known coding is decoded first", "gzip", false, true, false},
      {"completed flow: nothing", nullptr, true, false, false},
  };
  for (const auto& c : cases) {
    auto s = real_store();
    auto id = s.begin(meta(), {}).flow_id;
    HeaderPairs h;
    if (c.coding) h.emplace_back("Content-Encoding", c.coding);
    s.set_response(id, 200, "HTTP/1.1", h);
    s.append_body(id, true, "xyz");
    if (c.already_complete) s.complete(id, std::nullopt);
    auto end = s.end_body(id, std::nullopt);
    EXPECT_EQ(end.ticket.has_value(), c.ticket) << c.name;
    EXPECT_EQ(end.completed.has_value(), c.completed) << c.name;
    if (end.completed) {
      EXPECT_EQ(end.completed->resp_size, 3u) << c.name;
    }
    EXPECT_EQ(s.end_body(99, std::nullopt).completed.has_value(), false) << c.name;
  }
}

struct BodyCase {
  const char* name;
  std::vector<std::size_t> chunks;
  std::size_t stored;
  std::uint64_t total;
  bool truncated;
  bool takes_more;  // what the last owned append says
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class BodyCap : public ::testing::TestWithParam<BodyCase> {};

// Bytes copied by the store and bytes handed over whole are stored alike.
TEST_P(BodyCap, StoresAtMostTheCapPerSide) {
  const auto& c = GetParam();
  for (bool owned : {false, true}) {
    auto s = real_store();
    s.begin(meta(), {});
    bool more = true;
    std::string bytes;
    for (auto n : c.chunks) {
      bytes.assign(n, 'x');
      if (owned) {
        more = s.append_owned(1, true, std::move(bytes));
      } else {
        s.append_body(1, true, bytes);
      }
    }
    const BodyBuf& b = s.detail(1)->resp_body;
    EXPECT_EQ(b.data.size(), c.stored) << owned;
    EXPECT_EQ(std::count(b.data.begin(), b.data.end(), 'x'), static_cast<std::ptrdiff_t>(c.stored)) << owned;
    EXPECT_EQ(b.total, c.total) << owned;
    EXPECT_EQ(b.truncated, c.truncated) << owned;
    EXPECT_FALSE(b.dropped);
    EXPECT_EQ(s.detail(1)->req_body.total, 0u);
    EXPECT_EQ(s.stored_bytes(), c.stored) << owned;
    if (owned) {
      EXPECT_EQ(more, c.takes_more);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, BodyCap,
    ::testing::Values(BodyCase{"UnderTheCap", {10, 20}, 30, 30, false, true},
                      BodyCase{"ExactlyTheCap", {kBody}, kBody, kBody, false, false},
                      BodyCase{"ThreeMiBInOneChunk", {3 * 1048576}, kBody, 3 * 1048576, true, false},
                      BodyCase{"FillThenOneMore", {kBody - 1, 1, 1}, kBody, kBody + 1, true, false},
                      BodyCase{"EmptyChunkAtCap", {kBody, 0}, kBody, kBody, false, false}),
    [](const auto& info) { return info.param.name; });

// A stored body holds little more memory than its bytes: a body of known length is sized
// once, and one of unknown length gives back its growth's slack when it ends. Chunks of 16000
// bytes would otherwise double into 2,048,000 bytes for a 1 MiB body.
TEST(FlowStore, StoredBodyHoldsAboutItsSize) {
  struct Case {
    const char* name;
    std::size_t size;
    bool known_length;
    bool settled;
    std::size_t at_most;  // the buffer's capacity
  };
  constexpr std::size_t kMiB = 1048576;
  for (const Case& c : {Case{"KnownLength", kMiB, true, false, kMiB},
                        Case{"KnownLengthOverTheCap", 3 * kMiB, true, false, kBody},
                        Case{"UnknownLengthSettled", kMiB, false, true, kMiB + kMiB / 8}}) {
    auto s = real_store();
    s.begin(meta(), {});
    constexpr std::size_t kChunk = 16000;
    for (std::size_t sent = 0; sent < c.size;) {
      const std::size_t n = std::min(kChunk, c.size - sent);
      sent += n;
      s.append_owned(1, false, std::string(n, 'u'), c.known_length ? c.size - sent : 0);
    }
    if (c.settled) s.settle_body(1, false);
    const BodyBuf& b = s.detail(1)->req_body;
    EXPECT_EQ(b.data.size(), std::min(c.size, kBody)) << c.name;
    EXPECT_LE(b.data.capacity(), c.at_most) << c.name;
  }
}

TEST(FlowStore, BudgetEmptiesTheOldestBodies) {
  auto s = real_store();
  // 32 flows of 2 MiB fill the 64 MiB budget exactly; nothing is dropped yet.
  for (int i = 0; i < 32; ++i) {
    auto id = s.begin(meta(), {}).flow_id;
    s.append_body(id, true, std::string(kBody, 'r'));
  }
  EXPECT_EQ(s.stored_bytes(), kTotal);
  EXPECT_FALSE(s.detail(1)->resp_body.dropped);

  auto id = s.begin(meta(), {}).flow_id;
  s.append_body(id, false, "x");  // one byte over
  const Flow* f1 = s.detail(1);
  EXPECT_TRUE(f1->resp_body.dropped);
  EXPECT_TRUE(f1->resp_body.data.empty());
  EXPECT_EQ(f1->resp_body.total, kBody);
  EXPECT_FALSE(f1->req_body.dropped);  // stored nothing, keeps its flags
  EXPECT_FALSE(s.detail(2)->resp_body.dropped);
  EXPECT_EQ(s.stored_bytes(), kTotal - kBody + 1);

  // A dropped side only counts from now on.
  s.append_body(1, true, "more");
  EXPECT_TRUE(s.detail(1)->resp_body.data.empty());
  EXPECT_EQ(s.detail(1)->resp_body.total, kBody + 4);
}

TEST(FlowStore, BudgetDoesNotSpareTheFlowThatTriggeredIt) {
  auto s = FlowStore::with_caps(10, 100, 150);
  s.begin(meta(), {});
  s.append_body(1, false, std::string(100, 'a'));
  s.append_body(1, true, std::string(60, 'b'));  // 160 > 150: flow 1 is the oldest
  EXPECT_TRUE(s.detail(1)->req_body.dropped);
  EXPECT_TRUE(s.detail(1)->resp_body.dropped);
  EXPECT_EQ(s.stored_bytes(), 0u);
}

// The walk remembers where the bodies start; a flow it passed while it stored nothing and
// that stores bytes later is still the oldest, so it goes first.
TEST(FlowStore, BudgetStillEmptiesAnOldFlowThatStoredLate) {
  auto s = FlowStore::with_caps(10, 100, 150);
  for (int i = 0; i < 3; ++i) s.begin(meta(), {});
  s.append_body(2, true, std::string(100, 'a'));
  s.append_body(3, true, std::string(60, 'b'));  // 160: flow 1 holds nothing, flow 2 goes
  EXPECT_TRUE(s.detail(2)->resp_body.dropped);
  EXPECT_FALSE(s.detail(1)->resp_body.dropped);
  s.append_body(1, true, std::string(100, 'c'));  // 160 again: flow 1 is the oldest with bytes
  EXPECT_TRUE(s.detail(1)->resp_body.dropped);
  EXPECT_FALSE(s.detail(3)->resp_body.dropped);
  EXPECT_EQ(s.stored_bytes(), 60u);
}

struct AbortCase {
  const char* name;
  std::string method;
  std::uint16_t status;
  std::optional<std::string> content_length;
  std::size_t received;
  bool error_stays;
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class AbortedError : public ::testing::TestWithParam<AbortCase> {};

TEST_P(AbortedError, IsDroppedWhenTheExchangeFinished) {
  const auto& c = GetParam();
  auto s = real_store();
  s.begin(meta(c.method), {});
  HeaderPairs h;
  if (c.content_length) h.push_back({"Content-Length", *c.content_length});
  s.set_response(1, c.status, "HTTP/1.1", h);
  s.append_body(1, true, std::string(c.received, 'z'));
  auto done = s.complete(1, protocol::FlowError{"aborted", "connection closed before body finished"});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->error.has_value(), c.error_stays);
  EXPECT_EQ(s.detail(1)->error.has_value(), c.error_stays);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AbortedError,
    ::testing::Values(AbortCase{"Head", "head", 200, "100", 0, false},
                      AbortCase{"NoContent", "GET", 204, std::nullopt, 0, false},
                      AbortCase{"NotModified", "GET", 304, std::nullopt, 0, false},
                      AbortCase{"Informational", "GET", 101, std::nullopt, 0, false},
                      AbortCase{"PlusLengthReached", "GET", 200, " +10 ", 10, false},
                      AbortCase{"LengthNotReached", "GET", 200, "11", 10, true},
                      AbortCase{"NoLength", "GET", 200, std::nullopt, 10, true},
                      AbortCase{"LonePlus", "GET", 200, "+", 10, true},
                      AbortCase{"Negative", "GET", 200, "-1", 10, true},
                      AbortCase{"TooBig", "GET", 200, "18446744073709551616", 10, true}),
    [](const auto& info) { return info.param.name; });

TEST(FlowStore, OtherErrorCodesPassUnchanged) {
  auto s = real_store();
  s.begin(meta("HEAD"), {});
  auto done = s.complete(1, protocol::FlowError{"stream_error", "boom"});
  ASSERT_TRUE(done->error);
  EXPECT_EQ(done->error->code, "stream_error");
}

TEST(FlowStore, CompleteOnceAndReportsTheRecord) {
  auto s = real_store();
  s.begin(meta(), {});
  s.mark_modified(1, "rewrite:r1");
  s.mark_modified(1, "breakpoint");
  s.mark_modified(1, "rewrite:r1");
  s.set_response(1, 201, "HTTP/2.0", {{"Content-Type", "text/plain"}, {"content-type", "x"}});
  s.append_body(1, true, "abc");
  auto c = s.complete(1, std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->seq, 2u);
  EXPECT_EQ(c->status, 201);
  EXPECT_EQ(c->resp_size, 3u);
  EXPECT_EQ(c->http_version, "HTTP/2.0");
  EXPECT_EQ(c->content_type, "text/plain");
  EXPECT_EQ(c->modified_by, (std::vector<std::string>{"rewrite:r1", "breakpoint"}));
  EXPECT_FALSE(c->decoded_encoding);
  EXPECT_FALSE(c->decoded_resp_bytes);
  EXPECT_FALSE(s.complete(1, protocol::FlowError{"x", "y"}));
  EXPECT_EQ(s.detail(1)->seq, 2u);
  EXPECT_FALSE(s.detail(1)->error);
  EXPECT_EQ(s.last_seq(), 3u);
}

TEST(FlowStore, CompleteWithoutResponseUsesRequestVersionAndStatusZero) {
  auto s = real_store();
  s.begin(meta(), {});
  auto c = s.complete(1, protocol::FlowError{"upstream_timeout", "t"});
  EXPECT_EQ(c->status, 0);
  EXPECT_EQ(c->http_version, "HTTP/1.1");
  EXPECT_FALSE(c->content_type);
}

struct FinalizeCase {
  const char* name;
  HeaderPairs headers;
  std::string body;
  bool ticket;
};

void PrintTo(const FinalizeCase& c, std::ostream* os) { *os << c.name; }

class Finalize : public ::testing::TestWithParam<FinalizeCase> {};

TEST_P(Finalize, TicketOnlyForOneKnownCoding) {
  const auto& c = GetParam();
  auto s = real_store();
  s.begin(meta(), {});
  s.set_response(1, 200, "HTTP/1.1", c.headers);
  s.append_body(1, true, c.body);
  auto t = s.begin_finalize(1, std::nullopt);
  EXPECT_EQ(t.has_value(), c.ticket);
  if (t) {
    EXPECT_EQ(t->flow_id, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Finalize,
    ::testing::Values(FinalizeCase{"Gzip", {{"Content-Encoding", " GZIP "}}, "raw", true},
                      FinalizeCase{"Zstd", {{"content-encoding", "zstd"}}, "raw", true},
                      FinalizeCase{"TwoCodings", {{"content-encoding", "gzip, br"}}, "raw", false},
                      FinalizeCase{"TwoHeaders",
                                   {{"content-encoding", "gzip"}, {"content-encoding", "br"}},
                                   "raw",
                                   false},
                      FinalizeCase{"TrailingComma", {{"content-encoding", "gzip,"}}, "raw", false},
                      FinalizeCase{"Identity", {{"content-encoding", "identity"}}, "raw", false},
                      FinalizeCase{"NoHeader", {}, "raw", false},
                      FinalizeCase{"EmptyBody", {{"content-encoding", "gzip"}}, "", false}),
    [](const auto& info) { return info.param.name; });

TEST(FlowStore, FinalizeRefusesTruncatedBodies) {
  auto s = FlowStore::with_caps(10, 4, 100);
  s.begin(meta(), {});
  s.set_response(1, 200, "HTTP/1.1", {{"content-encoding", "gzip"}});
  s.append_body(1, true, "12345");
  EXPECT_FALSE(s.begin_finalize(1, std::nullopt));
}

TEST(FlowStore, DecodedBodyReplacesTheRawOne) {
  auto s = real_store();
  s.begin(meta(), {});
  s.set_response(1, 200, "HTTP/1.1", {{"content-encoding", "gzip"}});
  s.append_body(1, true, "raw-bytes");
  auto t = s.begin_finalize(1, std::nullopt);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->encoding, "gzip");
  EXPECT_FALSE(s.begin_finalize(1, std::nullopt));  // already finalizing
  EXPECT_EQ(s.clone_raw_resp(1), "raw-bytes");
  EXPECT_TRUE(s.commit_decoded(1, "gzip", "decoded body, longer"));
  EXPECT_EQ(s.stored_bytes(), 20u);
  auto c = s.complete(1, std::nullopt);
  EXPECT_EQ(c->resp_size, 9u);
  EXPECT_EQ(c->encoded_resp_bytes, 9u);
  EXPECT_EQ(c->decoded_resp_bytes, 20u);
  EXPECT_EQ(c->decoded_encoding, "gzip");
  EXPECT_FALSE(s.commit_decoded(1, "gzip", "late"));
}

TEST(FlowStore, ClearKeepsNumbering) {
  auto s = real_store();
  s.begin(meta(), {});
  s.append_body(1, false, "abc");
  auto before = s.observation_watermark();
  s.clear();
  EXPECT_EQ(s.len(), 0u);
  EXPECT_EQ(s.stored_bytes(), 0u);
  EXPECT_FALSE(s.oldest_ts());
  EXPECT_GE(s.observation_watermark(), before);
  auto b = s.begin(meta(), {});
  EXPECT_EQ(b.flow_id, 2u);
  EXPECT_EQ(b.seq, 2u);
  ASSERT_NE(s.detail(2), nullptr);
  EXPECT_EQ(s.detail(1), nullptr);
}

TEST(FlowStore, WatermarkNeverGoesDown) {
  auto s = real_store();
  auto w = s.observation_watermark();
  s.raise_observation_watermark(w - 1000);
  EXPECT_EQ(s.observation_watermark(), w);
  s.raise_observation_watermark(w + 5);
  EXPECT_EQ(s.observation_watermark(), w + 5);
}

TEST(FlowStore, WsMessageNumbersTheFlow) {
  auto s = real_store();
  s.begin(meta(), {});
  auto m = s.ws_message(1, "c2s", "hi", 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->seq, 2u);
  EXPECT_EQ(s.detail(1)->seq, 2u);
  EXPECT_FALSE(s.ws_message(7, "s2c", "", 0));
  EXPECT_EQ(s.last_seq(), 3u);
}

TEST(FlowStore, RequestMetaUpdateAndObservations) {
  auto s = real_store();
  s.begin(meta(), {});
  EXPECT_TRUE(s.update_request_meta(1, "POST", "http", "b.example", "/x"));
  EXPECT_FALSE(s.update_request_meta(2, "POST", "http", "b.example", "/x"));
  EXPECT_EQ(s.detail(1)->host, "b.example");
  auto obs = s.observations();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].flow_id, 1u);
  EXPECT_EQ(obs[0].client_addr, "10.0.0.2:5000");
}

}  // namespace
}  // namespace kelvo::flows
