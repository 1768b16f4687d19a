#include "intercept/exchange/client_side.h"

#include <spdlog/spdlog.h>

#include "intercept/stream.h"

namespace kelvo::intercept {
using namespace async::asio::experimental::awaitable_operators;

namespace {
bool cancelled(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// The work and its answer with a failure of either caught. The one frame of a request whose
// side watches by itself.
awaitable<std::shared_ptr<AcceptedWebSocket>> answered_or_failed(ClientSide& side, awaitable<Exchanged> work) {
  std::optional<Exchanged> done;
  try {
    done = co_await std::move(work);
  } catch (const boost::system::system_error& e) {
    // Cancelled because the client left: nothing to report.
    if (!cancelled(e)) spdlog::warn("request failed: {}", e.what());
  } catch (const std::exception& e) {
    spdlog::warn("request failed: {}", e.what());
  }
  if (!done) {
    side.fail();
    co_return nullptr;
  }
  if (done->websocket) co_return std::move(done->websocket);
  try {
    co_await side.answer(std::move(*done));
    co_return nullptr;
  } catch (const boost::system::system_error& e) {
    // A client that stops taking its answer is its own affair, not the proxy's failure.
    if (!cancelled(e)) spdlog::debug("answer to the client failed: {}", e.what());
  } catch (const std::exception& e) {
    spdlog::debug("answer to the client failed: {}", e.what());
  }
  side.fail();
  co_return nullptr;
}

awaitable<std::shared_ptr<AcceptedWebSocket>> raced(ClientSide& side, awaitable<Exchanged> work) {
  auto r = co_await (answered_or_failed(side, std::move(work)) || side.gone());
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  side.fail();
  co_return nullptr;
}

awaitable<Exchanged> ready(Response resp) { co_return Exchanged{.response = std::move(resp)}; }
}  // namespace

// Not a coroutine itself: a request whose side watches by itself gets no frame from here.
awaitable<std::shared_ptr<AcceptedWebSocket>> answer_request(ClientSide& side, awaitable<Exchanged> work) {
  if (side.watch_gone()) return answered_or_failed(side, std::move(work));
  return raced(side, std::move(work));
}

awaitable<void> answer_now(ClientSide& side, Response resp) { co_await answer_request(side, ready(std::move(resp))); }

}  // namespace kelvo::intercept
