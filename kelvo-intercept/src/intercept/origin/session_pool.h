#pragma once
// The client's upstream sessions, by origin and I/O context: HTTP/2 sessions (each serves the
// requests of its own thread, up to its peer's stream limit, then another) and HTTP/1
// connections. A request takes a slot of an HTTP/2 session, else an idle HTTP/1 connection
// (the most recently used first, so the rest age out when load drops), else the client opens
// a new one. A session shared by every thread would make each step of every request a
// wake-up of the thread that runs it.
// Nothing caps the count: there are as many as were in use at the busiest moment, and a timer
// closes those idle for longer than the idle timeout, whether or not their origin is asked for
// again.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "intercept/origin/session.h"
#include "async/brief_mutex.h"

namespace kelvo::intercept {

class SessionPool : public std::enable_shared_from_this<SessionPool> {
 public:
  // The reaper runs on `ex`.
  SessionPool(asio::any_io_executor ex, std::chrono::milliseconds idle_timeout);
  ~SessionPool();

  // A session for `local` (origin and I/O context) made under `generation`, with a slot
  // reserved for the caller, or null. Sessions of another generation
  // take no more requests (they close once idle). An idle one-at-a-time connection is asked
  // whether anything arrived while it was idle (see looks_alive; `can_resend` as there).
  std::shared_ptr<UpstreamSession> checkout(const std::string& local, std::uint64_t generation,
                                            bool can_resend = false);
  // A new session whose first slot the caller has reserved.
  void add(const std::string& local, const std::shared_ptr<UpstreamSession>& session);
  // A one-at-a-time session in use moved to another I/O context: once idle it waits under
  // `local`, that context's key.
  void rehome(const std::shared_ptr<UpstreamSession>& session, const std::string& local);

  std::size_t idle() const;      // sessions carrying no request
  std::uint64_t opened() const;  // sessions added since the start

 private:
  using Clock = UpstreamSession::Clock;
  struct Origin {
    std::vector<std::shared_ptr<UpstreamSession>> shared;  // multiplexed, in use or not
    std::vector<std::shared_ptr<UpstreamSession>> idle;    // one-at-a-time, idle, oldest first
  };
  // Takes mu_: a reserved multiplexed session, or an idle one-at-a-time session taken out of
  // its list (not yet checked for liveness nor reserved), or null.
  std::shared_ptr<UpstreamSession> take_idle(const std::string& local, std::uint64_t generation);
  void checkin(const std::string& key, std::shared_ptr<UpstreamSession> session);
  void arm();                        // under mu_
  void reap(Clock::time_point now);  // under mu_
  bool expired(const UpstreamSession& s, Clock::time_point now) const;

  std::chrono::milliseconds idle_timeout_;
  mutable async::BriefMutex mu_;
  std::map<std::string, Origin> by_key_;
  asio::steady_timer timer_;
  bool armed_ = false;
  std::uint64_t opened_ = 0;
};

}  // namespace kelvo::intercept
