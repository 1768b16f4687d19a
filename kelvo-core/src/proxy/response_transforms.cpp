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

// Yields one error: the end of a body that broke off while it was being collected.
class ErrorSource final : public intercept::BodySource {
 public:
  explicit ErrorSource(intercept::Error e) : error_(std::move(e)) {}
  awaitable<Frame> next() override { co_return Frame::make_error(std::move(error_)); }

 private:
  intercept::Error error_;
};

void mark(TrafficState& app, std::optional<std::uint64_t> flow, const std::string& rule_id) {
  if (!flow) return;
  auto store = app.flow_store.lock();
  store->mark_modified(*flow, "rewrite:" + rule_id);
}

// The framing fields of a head, to put back when a body edit may not apply.
intercept::Headers framing_of(const intercept::Headers& h) {
  intercept::Headers out;
  for (const auto& f : h.fields())
    if (f.name == "content-length" || f.name == "transfer-encoding") out.fields().push_back(f);
  return out;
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

awaitable<TransformOutcome> apply_resp_transforms(std::optional<std::uint64_t> flow, intercept::Response resp,
                                                  TrafficState& app, const TargetCtx& target, bool body_usable) {
  const bool rewrites = !app.rewrite_list.idle();
  if (rewrites) {
    std::vector<std::string> changed;
    {
      auto rules = app.rewrite_list.read();
      resp.status = rules->apply_response_headers_status(target.host, target.path, target.method, resp.headers,
                                                         static_cast<std::uint16_t>(resp.status), changed);
    }
    for (const auto& id : changed) mark(app, flow, id);
  }
  if (resp.status < 100 || resp.status > 999) resp.status = 200;

  bool hold = false;
  if (flow && !app.recording_paused.load() && !app.breakpoint_list.idle() && app.breakpoint_coordinator.holder()) {
    auto bps = app.breakpoint_list.read();
    hold = bps->wants_response_break(target.host, target.path, target.method);
  }
  std::vector<std::pair<std::string, std::vector<rules::BodyReplace>>> replaces;
  if (body_usable && rewrites) {
    auto rules = app.rewrite_list.read();
    replaces = rules->response_body_replaces(target.host, target.path, target.method);
  }
  if (replaces.empty() && !hold) co_return TransformOutcome{std::move(resp)};

  // A status edited to one that forbids a body (204, 304) is sent without one, and without a
  // length for one.
  auto drop_body_if_edited_to_none = [&](unsigned before) {
    if (resp.status == before || (resp.status != 204 && resp.status != 304)) return false;
    resp.headers.remove("transfer-encoding");
    resp.headers.remove("content-length");
    resp.body = Body();
    return true;
  };
  // A hold without a body to show; the body goes on as it was (read or not).
  auto hold_without_body = [&]() -> awaitable<std::optional<intercept::Response>> {
    const unsigned before = resp.status;
    auto out = co_await hold_response_breakpoint(app, target, resp.headers, resp.status, nullptr, *flow);
    if (!out.aborted) drop_body_if_edited_to_none(before);
    co_return std::move(out.aborted);
  };

  std::string coding;
  const EncodingClass cls = classify_encoding(resp.headers, coding);
  if (!body_usable || cls == EncodingClass::other) {
    if (hold)
      if (auto abort = co_await hold_without_body()) co_return TransformOutcome{std::move(*abort), true};
    co_return TransformOutcome{std::move(resp)};
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(app.breakpoint_timeout_ms.load());
  auto collected = co_await body::collect_inner(std::move(resp.body), kInMemoryCap, deadline);
  if (auto* capped = std::get_if<body::Capped>(&collected)) {
    resp.body = Body::prefix_then(std::move(capped->prefix), std::move(capped->rest));
    if (hold)
      if (auto abort = co_await hold_without_body()) co_return TransformOutcome{std::move(*abort), true};
    co_return TransformOutcome{std::move(resp)};
  }
  if (auto* late = std::get_if<body::TimedOut>(&collected)) {
    log::get("kelvo_core")->debug("response body collect stalled, streaming through without hold");
    resp.body = late->prefix.empty() ? std::move(late->rest) : Body::prefix_then(std::move(late->prefix), std::move(late->rest));
    co_return TransformOutcome{std::move(resp)};
  }
  if (auto* failed = std::get_if<body::Failed>(&collected)) {
    // The bytes so far, then the failure itself: the client must not take a part for the whole.
    auto broken = Body::from_source(std::make_unique<ErrorSource>(std::move(failed->error)));
    resp.body = failed->bytes.empty() ? std::move(broken) : Body::prefix_then(std::move(failed->bytes), std::move(broken));
    co_return TransformOutcome{std::move(resp)};
  }
  std::string raw = std::move(std::get<body::Complete>(collected).bytes);

  std::optional<std::string> text;
  if (cls == EncodingClass::raw) {
    text = raw;
  } else {
    std::string copy = raw;
    std::string c = coding;
    text = co_await body::decode_in_memory(std::move(c), std::move(copy), kInMemoryCap);
  }
  if (!text) {
    resp.body = Body::full(std::move(raw));
    if (hold)
      if (auto abort = co_await hold_without_body()) co_return TransformOutcome{std::move(*abort), true};
    co_return TransformOutcome{std::move(resp)};
  }

  std::size_t total = 0;
  for (const auto& [rule_id, list] : replaces) {
    auto out = body::apply_body_replaces(*text, list);
    *text = std::move(out.body);
    total += out.count;
    if (out.count > 0) mark(app, flow, rule_id);
  }

  ResponseEditFlags held;
  const intercept::Headers framing_before = framing_of(resp.headers);
  if (hold) {
    const unsigned before = resp.status;
    auto answer = co_await hold_response_breakpoint(app, target, resp.headers, resp.status, &text, *flow);
    if (answer.aborted) co_return TransformOutcome{std::move(*answer.aborted), true};
    if (drop_body_if_edited_to_none(before)) co_return TransformOutcome{std::move(resp)};
    held = answer.changed;
  }
  // A response that may not carry a body (HEAD, 1xx, 204, 304) never gets one from an edit:
  // what the tee records must be what goes on the wire.
  if (held.body_changed && intercept::response_has_no_body(target.method, resp.status)) {
    held.body_changed = false;
    *text = raw;
    for (auto name : {"content-length", "transfer-encoding"}) {
      resp.headers.remove(name);
      for (auto v : framing_before.get_all(name)) resp.headers.append(name, v);
    }
  }

  if (total > 0 || held.body_changed) {
    if (cls == EncodingClass::encoded) resp.headers.remove("content-encoding");
    resp.headers.remove("transfer-encoding");
    resp.headers.remove("content-length");
    resp.headers.append("content-length", header_val(std::to_string(text->size())));
    resp.body = Body::full(std::move(*text));
  } else if (held.status_changed) {
    resp.headers.remove("transfer-encoding");
    resp.headers.remove("content-length");
    resp.headers.append("content-length", header_val(std::to_string(raw.size())));
    resp.body = Body::full(std::move(raw));
  } else {
    resp.body = Body::full(std::move(raw));
  }
  co_return TransformOutcome{std::move(resp)};
}

}  // namespace kelvo::proxy
