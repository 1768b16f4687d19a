#include "proxy/resend.h"

#include "intercept/client.h"
#include "proxy/blocking_pool.h"
#include "proxy/header_tools.h"
#include "proxy/map_local.h"
#include "proxy/recorder.h"
#include "proxy/request_rules.h"
#include "proxy/upstream_error.h"
#include "protocol/base64.h"

namespace kelvo::proxy {
namespace {

using Clock = std::chrono::steady_clock;
using namespace async::asio::experimental::awaitable_operators;

bool valid_value(std::string_view v) {
  for (unsigned char c : v)
    if (c <= 8 || (c >= 10 && c <= 31) || c == 127) return false;
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A limit too far away to be a deadline means no limit.
Clock::duration resend_limit(std::uint64_t ms) {
  constexpr std::uint64_t kNoLimitMs = 10ull * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(std::min(ms, kNoLimitMs));
}

// Records the head and reads the teed body to its end (the tee completes the flow), dropping
// every frame. A frame error ends the reading: the tee has completed the flow with it, and a
// body that fails once may fail for ever.
awaitable<void> record_and_drain(const Recorder& rec, intercept::Response resp) {
  intercept::Response out = rec.record_response(std::move(resp));
  const auto deadline = Clock::now() + resend_limit(rec.state().resend_drain_ms.load());
  for (;;) {
    auto frame = co_await out.body.next_before(deadline);
    if (!frame || frame->is_last()) break;  // past the limit the body is dropped: the tee ends the flow
  }
}

awaitable<void> execute_resend(std::shared_ptr<intercept::Client> client, intercept::Request req,
                               intercept::Uri requested, Recorder rec) {
  TrafficState& state = rec.state();
  RequestRoad road{requested, std::nullopt, target_of(requested, req.method)};
  auto answer = co_await apply_request_rules(rec, req, road);
  if (answer) co_return;  // the breakpoint step has completed the flow

  auto local = co_await map_local_answer(rec, road.target);
  std::optional<intercept::Response> resp;
  bool usable = true;
  if (local) {
    resp = std::move(local->response);
    usable = local->body_usable;
  } else {
    merge_cookie_headers(req.headers);
    set_host_from_authority(req.headers, road.client_url);
    req.body = rec.tee_request(std::move(req.body));
    auto ex = co_await async::asio::this_coro::executor;
    async::asio::steady_timer limit(ex, resend_limit(state.resend_timeout_ms.load()));
    auto sent = co_await (client->send(std::move(req)) || limit.async_wait(async::as_result));
    if (sent.index() == 1) {
      rec.fail(protocol::FlowError{"upstream_timeout", "resend upstream did not respond in time"});
      co_return;
    }
    auto& result = std::get<0>(sent);
    if (!result) {
      rec.fail(classify_legacy(result.error()));
      co_return;
    }
    resp = std::move(*result);
  }
  auto out = co_await apply_resp_transforms(rec.flow(), std::move(*resp), state, road.target, usable);
  if (out.aborted) co_return;
  co_await record_and_drain(rec, std::move(out.response));
}

// The body is the stored request body of `flow_id`, which the store did not keep whole: sent,
// it would reach the origin cut short while the resend looked like a success.
std::optional<ResendError> cut_stored_body(TrafficState& state, std::uint64_t flow_id, const std::string& body) {
  auto store = state.flow_store.lock();
  const flows::Flow* flow = store->detail(flow_id);
  if (!flow) return std::nullopt;
  const flows::BodyBuf& stored = flow->req_body;
  if ((!stored.truncated && !stored.dropped) || stored.data != body) return std::nullopt;
  return ResendError{"body_truncated", "the request body of flow " + std::to_string(flow_id) +
                                           " was not stored whole (" + std::to_string(stored.data.size()) + " of " +
                                           std::to_string(stored.total) +
                                           " bytes kept); pass the whole body in bodyB64"};
}

}  // namespace

std::variant<std::uint64_t, ResendError> start_resend(std::shared_ptr<TrafficState> state, const std::string& method,
                                                      const std::string& url,
                                                      const std::vector<json_read::HeaderPair>& headers,
                                                      const std::string& body_b64, async::Executor ex,
                                                      std::optional<std::uint64_t> repeats) {
  if (state->recording_paused.load()) return ResendError{"paused", "recording is paused"};
  // A URL copied from an address bar may end in a fragment, which is never sent.
  auto requested = intercept::Uri::parse(std::string_view(url).substr(0, url.find('#')));
  if (!requested) return ResendError{"bad_params", "invalid url: " + url};
  requested->scheme = lower(requested->scheme);
  if ((requested->scheme != "http" && requested->scheme != "https") || !requested->has_authority())
    return ResendError{"bad_params", "url must be absolute http(s) with host"};
  if (!is_token(method)) return ResendError{"bad_params", "invalid method"};
  auto body = protocol::base64_decode(body_b64);
  if (!body) return ResendError{"bad_params", "bodyB64 is not valid base64"};
  // The front-end repeats a flow with the body its detail gave; when that body is the part the
  // store kept of a longer one, the flow is found by it even if the call names none.
  if (!repeats) repeats = state->flow_store.lock()->cut_request_body_of(*body);
  if (repeats)
    if (auto cut = cut_stored_body(*state, *repeats, *body)) return *cut;
  const auto* client = state->upstream_client.get();
  if (!client) return ResendError{"not_ready", "proxy not started yet"};

  intercept::Request req;
  req.method = method;
  req.uri = *requested;
  req.version = intercept::Version::http_1_1;
  std::optional<std::string> mapping_id;
  std::optional<rules::RewrittenUri> mapped;
  {
    auto table = state->mapping_table.read();
    mapped = table->rewrite(requested->to_string());
  }
  if (mapped)
    if (auto uri = intercept::Uri::parse(mapped->uri)) {
      req.uri = std::move(*uri);
      mapping_id = mapped->mapping_id;
    }
  for (const auto& [name, value] : headers) {
    const std::string lname = intercept::lower_name(name);
    if (lname == "transfer-encoding" || lname == "content-length" || lname == "host") continue;
    if (!is_token(name) || !valid_value(value)) continue;
    req.headers.append_received(name, value);
  }
  req.headers.set("host", requested->host_header());
  if (is_ws_upgrade(req.headers)) return ResendError{"bad_params", "WebSocket upgrade requests cannot be resent"};
  req.body = intercept::Body::full(std::move(*body));

  flows::FlowMeta meta;
  meta.client_addr = "127.0.0.1:0";
  meta.method = method;
  meta.scheme = requested->scheme;
  meta.host = host_of(*requested);
  meta.path = path_query_or_root(*requested);
  meta.http_version = "HTTP/1.1";
  meta.mapping_id = mapping_id;
  Recorder rec(state, blocking_pool().get_executor());
  rec.begin(std::move(meta), headers_vec(req.headers));
  rec.mark("resend");
  if (state->cache_disabled.load()) strip_cache_validators(req.headers);

  const std::uint64_t flow_id = *rec.flow();
  async::asio::co_spawn(ex, execute_resend(*client, std::move(req), std::move(*requested), std::move(rec)),
                         async::asio::detached);
  return flow_id;
}

}  // namespace kelvo::proxy
