// The way back of a recorded exchange, one function per step: the head's rewrites, the hold
// decision, the body's replacement rules, the collect, the working text, the replacements, the
// hold, and the framing of what is sent.
#include "proxy/response_transforms.h"

#include "body/collect.h"
#include "body/decode.h"
#include "body/replace.h"
#include "intercept/field_list.h"
#include "intercept/headers.h"
#include "log/log.h"
#include "proxy/breakpoint_hold.h"
#include "proxy/header_tools.h"

namespace kelvo::proxy {
namespace {

using intercept::Body;
using intercept::Frame;
using intercept::Response;
using Replaces = std::vector<std::pair<std::string, std::vector<rules::BodyReplace>>>;

// What every step reads: the shared state, the flow (absent: not recorded) and the rule facts.
struct Way {
  TrafficState& app;
  std::optional<std::uint64_t> flow;
  const TargetCtx& target;
};

// Yields one error: the end of a body that broke off while it was being collected.
class ErrorSource final : public intercept::BodySource {
 public:
  explicit ErrorSource(intercept::Error e) : error_(std::move(e)) {}
  awaitable<Frame> next() override { co_return Frame::make_error(std::move(error_)); }

 private:
  intercept::Error error_;
};

void mark(const Way& way, const std::string& rule_id) {
  if (!way.flow) return;
  auto store = way.app.flow_store.lock();
  store->mark_modified(*way.flow, "rewrite:" + rule_id);
}

void set_length(intercept::Headers& h, std::size_t n) {
  h.remove("transfer-encoding");
  h.remove("content-length");
  h.append("content-length", header_val(std::to_string(n)));
}

void clamp_status(Response& resp) {
  if (resp.status < 100 || resp.status > 999) resp.status = 200;
}

// Header and status rules, each rule that changed something marked; a status outside 100 to
// 999 becomes 200. False when the rewrite table has no rule at all.
bool rewrite_head(const Way& way, Response& resp) {
  const bool rewrites = !way.app.rewrite_list.idle();
  if (rewrites) {
    std::vector<std::string> changed;
    {
      auto rules = way.app.rewrite_list.read();
      resp.status = rules->apply_response_headers_status(way.target.host, way.target.path, way.target.method,
                                                         resp.headers, static_cast<std::uint16_t>(resp.status), changed);
    }
    for (const auto& id : changed) mark(way, id);
  }
  clamp_status(resp);
  return rewrites;
}

// A response breakpoint holds only a recorded flow, while recording runs and someone holds the lease.
bool wants_hold(const Way& way) {
  TrafficState& app = way.app;
  if (!way.flow || app.recording_paused.load() || app.breakpoint_list.idle() || !app.breakpoint_coordinator.holder())
    return false;
  auto bps = app.breakpoint_list.read();
  return bps->wants_response_break(way.target.host, way.target.path, way.target.method);
}

Replaces body_replaces(const Way& way) {
  auto rules = way.app.rewrite_list.read();
  return rules->response_body_replaces(way.target.host, way.target.path, way.target.method);
}

// A status edited to one that forbids a body (204, 304) is sent without one, and without a
// length for one.
bool drop_body_if_edited_to_none(Response& resp, unsigned before) {
  if (resp.status == before || (resp.status != 204 && resp.status != 304)) return false;
  resp.headers.remove("transfer-encoding");
  resp.headers.remove("content-length");
  resp.body = Body();
  return true;
}

// The hold with no body to show (when `hold`); the body goes on as it is, read or not.
awaitable<TransformOutcome> forward_after_bodiless_hold(const Way& way, Response resp, bool hold) {
  if (!hold) co_return TransformOutcome{std::move(resp)};
  const unsigned before = resp.status;
  auto out = co_await hold_response_breakpoint(way.app, way.target, resp.headers, resp.status, nullptr, *way.flow);
  if (out.aborted) co_return TransformOutcome{std::move(*out.aborted), true};
  drop_body_if_edited_to_none(resp, before);
  co_return TransformOutcome{std::move(resp)};
}

// What the collect left: the whole raw body, or (absent) the response's body is what is to be
// sent on, and `holdable` says whether a breakpoint may still hold it without a body.
struct Collected {
  std::optional<std::string> raw;
  bool holdable = false;
};

// Reads the body under the in-memory cap and the hold's deadline. A body too large goes on
// as the prefix then the rest; one too slow likewise, held by nobody; one that broke off as the
// bytes so far then the failure itself, so that the client does not take a part for the whole.
awaitable<Collected> collect_body(const Way& way, Response& resp) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(way.app.breakpoint_timeout_ms.load());
  auto collected = co_await body::collect_inner(std::move(resp.body), kInMemoryCap, deadline);
  if (auto* capped = std::get_if<body::Capped>(&collected)) {
    resp.body = Body::prefix_then(std::move(capped->prefix), std::move(capped->rest));
    co_return Collected{std::nullopt, true};
  }
  if (auto* late = std::get_if<body::TimedOut>(&collected)) {
    log::get("kelvo_core")->debug("response body collect stalled, streaming through without hold");
    resp.body = late->prefix.empty() ? std::move(late->rest) : Body::prefix_then(std::move(late->prefix), std::move(late->rest));
    co_return Collected{};
  }
  if (auto* failed = std::get_if<body::Failed>(&collected)) {
    auto broken = Body::from_source(std::make_unique<ErrorSource>(std::move(failed->error)));
    resp.body = failed->bytes.empty() ? std::move(broken) : Body::prefix_then(std::move(failed->bytes), std::move(broken));
    co_return Collected{};
  }
  co_return Collected{std::move(std::get<body::Complete>(collected).bytes)};
}

// The text the rules and the breakpoint work on: the raw bytes, or their in-memory decode;
// nothing when that fails or grows past the cap.
awaitable<std::optional<std::string>> working_text(EncodingClass cls, std::string coding, const std::string& raw) {
  if (cls == EncodingClass::raw) co_return raw;
  co_return co_await body::decode_in_memory(std::move(coding), std::string(raw), kInMemoryCap);
}

// Runs the rules' replacements in order, marking each rule that replaced something; returns
// how many replacements were made.
std::size_t replace_text(const Way& way, const Replaces& replaces, std::string& text) {
  std::size_t total = 0;
  for (const auto& [rule_id, list] : replaces) {
    auto out = body::apply_body_replaces(text, list);
    text = std::move(out.body);
    total += out.count;
    if (out.count > 0) mark(way, rule_id);
  }
  return total;
}

// The framing fields of a head, to put back when a body edit may not apply.
intercept::Headers framing_of(const intercept::Headers& h) {
  intercept::Headers out;
  for (const auto& f : h.fields())
    if (f.name == "content-length" || f.name == "transfer-encoding") out.fields().push_back(f);
  return out;
}

// A response that may not carry a body (HEAD, 1xx, 204, 304) never gets one from an edit: what
// the tee records must be what goes on the wire. The edit is undone, body and framing.
void refuse_body_edit_without_body(const TargetCtx& target, Response& resp, const intercept::Headers& framing_before,
                                   ResponseEditFlags& held, std::string& text, const std::string& raw) {
  if (!held.body_changed || !intercept::response_has_no_body(target.method, resp.status)) return;
  held.body_changed = false;
  text = raw;
  for (auto name : {"content-length", "transfer-encoding"}) {
    resp.headers.remove(name);
    for (auto v : framing_before.get_all(name)) resp.headers.append(name, v);
  }
}

// The hold with the working text to show; its edits apply to the head and the text, and `held`
// says what they changed. An abort, or an edit to a status without a body, is the outcome.
awaitable<std::optional<TransformOutcome>> hold_with_text(const Way& way, Response& resp, std::optional<std::string>& text,
                                                          const std::string& raw, ResponseEditFlags& held) {
  const intercept::Headers framing_before = framing_of(resp.headers);
  const unsigned before = resp.status;
  auto answer = co_await hold_response_breakpoint(way.app, way.target, resp.headers, resp.status, &text, *way.flow);
  if (answer.aborted) co_return TransformOutcome{std::move(*answer.aborted), true};
  if (drop_body_if_edited_to_none(resp, before)) co_return TransformOutcome{std::move(resp)};
  held = answer.changed;
  refuse_body_edit_without_body(way.target, resp, framing_before, held, *text, raw);
  co_return std::nullopt;
}

// The body that is sent and its framing: a changed text with its own length (decoded, so without
// its coding); the raw bytes with their length after a status edit; else the raw bytes as framed.
void reframe(Response& resp, EncodingClass cls, bool text_changed, bool status_changed, std::string text,
             std::string raw) {
  if (text_changed) {
    if (cls == EncodingClass::encoded) resp.headers.remove("content-encoding");
    set_length(resp.headers, text.size());
    resp.body = Body::full(std::move(text));
  } else {
    if (status_changed) set_length(resp.headers, raw.size());
    resp.body = Body::full(std::move(raw));
  }
}

}  // namespace

EncodingClass classify_encoding(const intercept::Headers& h, std::string& coding) {
  auto v = h.get("content-encoding");
  std::string_view value = v ? *v : std::string_view{};
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) {
      value = {};
      break;
    }
  coding = intercept::lower_name(intercept::trim_ows(value));
  if (coding.empty() || coding == "identity") return EncodingClass::raw;
  if (coding == "gzip" || coding == "x-gzip" || coding == "deflate" || coding == "br" || coding == "zstd")
    return EncodingClass::encoded;
  return EncodingClass::other;
}

bool passes_untouched(std::optional<std::uint64_t> flow, Response& resp, TrafficState& app, const TargetCtx& target) {
  const Way way{app, flow, target};
  if (!app.rewrite_list.idle() || wants_hold(way)) return false;
  clamp_status(resp);
  return true;
}

namespace {
// The body road of apply_resp_transforms, a coroutine of its own: its locals would make the
// frame of every response larger than the 1 KiB the per-thread frame cache takes.
awaitable<TransformOutcome> transform_body(const Way& way, Response resp, bool hold, const Replaces& replaces,
                                           bool body_usable) {
  std::string coding;
  const EncodingClass cls = classify_encoding(resp.headers, coding);
  if (!body_usable || cls == EncodingClass::other) co_return co_await forward_after_bodiless_hold(way, std::move(resp), hold);

  Collected collected = co_await collect_body(way, resp);
  if (!collected.raw) co_return co_await forward_after_bodiless_hold(way, std::move(resp), hold && collected.holdable);
  std::string raw = std::move(*collected.raw);

  std::optional<std::string> text = co_await working_text(cls, std::move(coding), raw);
  if (!text) {
    resp.body = Body::full(std::move(raw));
    co_return co_await forward_after_bodiless_hold(way, std::move(resp), hold);
  }
  const std::size_t total = replace_text(way, replaces, *text);

  ResponseEditFlags held;
  if (hold)
    if (auto ended = co_await hold_with_text(way, resp, text, raw, held)) co_return std::move(*ended);
  reframe(resp, cls, total > 0 || held.body_changed, held.status_changed, std::move(*text), std::move(raw));
  co_return TransformOutcome{std::move(resp)};
}
}  // namespace

awaitable<TransformOutcome> apply_resp_transforms(std::optional<std::uint64_t> flow, Response resp,
                                                  TrafficState& app, const TargetCtx& target, bool body_usable) {
  const Way way{app, flow, target};
  const bool rewrites = rewrite_head(way, resp);
  const bool hold = wants_hold(way);
  const Replaces replaces = body_usable && rewrites ? body_replaces(way) : Replaces{};
  if (replaces.empty() && !hold) co_return TransformOutcome{std::move(resp)};
  // Called apart from its co_await, so that the response moved into it is not kept here too.
  auto transforming = transform_body(way, std::move(resp), hold, replaces, body_usable);
  co_return co_await std::move(transforming);
}

}  // namespace kelvo::proxy
