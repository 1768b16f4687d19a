#pragma once
// One connection to an origin as the client's pool sees it: an HTTP/1 connection carries one
// request at a time, an HTTP/2 session many. The pool asks whether it can take another
// request, reserves a slot, and lets the session report when a request is over; the caller
// sends and does not care which protocol carries it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "intercept/error.h"
#include "intercept/message.h"
#include "intercept/stream.h"

namespace kelvo::intercept {

class UpstreamSession {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~UpstreamSession() = default;

  struct Sent {
    Result<Response> response = Error("no result");
    // Nothing reached the origin's application (a stale connection, a refused stream): a
    // request without a body may go out again on another session.
    bool retry = false;
  };
  // Sends `req` on a slot the caller reserved; the slot is given back when the response body
  // has been read whole, dropped, or the exchange failed. The request's headers are left in
  // `req` (a retry sends them again); its body is taken.
  virtual awaitable<Sent> send(Request& req) = 0;
  // Closes the connection (on its own executor); what is still in flight fails.
  virtual void close() = 0;
  // Without waiting: an idle connection that the peer has neither closed nor sent anything
  // unasked (which would be read as the answer to the next request). `can_resend`: the caller
  // sends the request again on another connection should this one turn out closed.
  virtual bool looks_alive(bool /*can_resend*/) { return true; }
  virtual bool multiplexed() const = 0;
  // Between reads of a response body: `ex`'s context runs the connection's I/O from now on
  // (see Stream::move_to). False: it stays where it was.
  virtual bool move_to(const asio::any_io_executor& /*ex*/) { return false; }

  // Bookkeeping, read by the pool from any thread (it serialises reservations itself).
  bool can_take_stream() const { return !retired_.load() && active_.load() < limit_.load(); }
  bool retired() const { return retired_.load(); }
  std::size_t active() const { return active_.load(); }
  Clock::time_point idle_since() const { return Clock::time_point(Clock::duration(idle_since_.load())); }
  void reserve() { active_.fetch_add(1); }
  // A request is over; the last one makes the session idle from now.
  void release() {
    idle_since_.store(Clock::now().time_since_epoch().count());
    active_.fetch_sub(1);
  }
  // Takes no further requests (a connection that will close, a session told to go away).
  void retire() { retired_.store(true); }

  std::uint64_t policy_generation = 0;  // the verification it was made under
  // Set by the pool for a session that carries one request at a time: called when it is idle
  // again and may carry another.
  std::function<void(std::shared_ptr<UpstreamSession>)> on_idle;

 protected:
  std::atomic<std::size_t> limit_{1};  // requests at once

 private:
  std::atomic<std::size_t> active_{0};
  std::atomic<bool> retired_{false};
  std::atomic<Clock::rep> idle_since_{Clock::now().time_since_epoch().count()};
};

}  // namespace kelvo::intercept
