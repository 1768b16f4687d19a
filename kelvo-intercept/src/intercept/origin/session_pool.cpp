#include "intercept/origin/session_pool.h"

#include <algorithm>

namespace kelvo::intercept {

SessionPool::SessionPool(asio::any_io_executor ex, std::chrono::milliseconds idle_timeout)
    : idle_timeout_(idle_timeout), timer_(std::move(ex)) {}

SessionPool::~SessionPool() {
  for (auto& [key, origin] : by_key_) {
    for (auto& s : origin.idle) s->close();
    for (auto& s : origin.shared)
      if (s->active() == 0) s->close();
  }
}

bool SessionPool::expired(const UpstreamSession& s, Clock::time_point now) const {
  return s.active() == 0 && now - s.idle_since() >= idle_timeout_;
}

std::shared_ptr<UpstreamSession> SessionPool::checkout(const std::string& local, std::uint64_t generation,
                                                      bool can_resend) {
  for (;;) {
    auto s = take_idle(local, generation);
    if (!s || s->multiplexed()) return s;
    // The liveness check is a system call: made outside the lock every proxy thread takes. A
    // taken session is in no list, so nothing else sees it meanwhile.
    if (s->looks_alive(can_resend)) {
      s->reserve();
      return s;
    }
    s->close();
  }
}

std::shared_ptr<UpstreamSession> SessionPool::take_idle(const std::string& local, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  auto it = by_key_.find(local);
  if (it == by_key_.end()) return nullptr;
  auto& origin = it->second;
  for (auto& s : origin.shared) {
    if (s->policy_generation != generation) s->retire();
    if (!s->can_take_stream() || expired(*s, now)) continue;
    s->reserve();
    return s;
  }
  while (!origin.idle.empty()) {
    auto s = std::move(origin.idle.back());
    origin.idle.pop_back();
    if (s->policy_generation == generation && !s->retired() && !expired(*s, now)) return s;
    s->close();
  }
  return nullptr;
}

void SessionPool::add(const std::string& key, const std::shared_ptr<UpstreamSession>& session) {
  std::lock_guard lock(mu_);
  ++opened_;
  if (session->multiplexed()) {
    by_key_[key].shared.push_back(session);
    arm();
    return;
  }
  rehome(session, key);
}

void SessionPool::rehome(const std::shared_ptr<UpstreamSession>& session, const std::string& local) {
  std::weak_ptr<SessionPool> weak = weak_from_this();
  session->on_idle = [weak, local](std::shared_ptr<UpstreamSession> s) {
    if (auto pool = weak.lock()) pool->checkin(local, std::move(s));
  };
}

void SessionPool::checkin(const std::string& key, std::shared_ptr<UpstreamSession> session) {
  std::lock_guard lock(mu_);
  by_key_[key].idle.push_back(std::move(session));
  arm();
}

void SessionPool::arm() {
  if (armed_) return;
  armed_ = true;
  timer_.expires_after(std::clamp(idle_timeout_ / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(10000)));
  std::weak_ptr<SessionPool> weak = weak_from_this();
  timer_.async_wait([weak](error_code ec) {
    if (ec) return;
    auto pool = weak.lock();
    if (!pool) return;
    std::lock_guard lock(pool->mu_);
    pool->armed_ = false;
    pool->reap(Clock::now());
    if (!pool->by_key_.empty()) pool->arm();
  });
}

void SessionPool::reap(Clock::time_point now) {
  for (auto it = by_key_.begin(); it != by_key_.end();) {
    auto& origin = it->second;
    // Oldest first: the expired ones are a prefix.
    auto keep = std::find_if(origin.idle.begin(), origin.idle.end(), [&](const auto& s) { return !expired(*s, now); });
    for (auto i = origin.idle.begin(); i != keep; ++i) (*i)->close();
    origin.idle.erase(origin.idle.begin(), keep);
    std::erase_if(origin.shared, [&](const std::shared_ptr<UpstreamSession>& s) {
      if (!s->retired() && !expired(*s, now)) return false;
      if (s->active() == 0) s->close();
      return true;  // a retired session still in use finishes on its own
    });
    it = origin.idle.empty() && origin.shared.empty() ? by_key_.erase(it) : std::next(it);
  }
}

std::size_t SessionPool::idle() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [k, origin] : by_key_) {
    n += origin.idle.size();
    for (const auto& s : origin.shared)
      if (s->active() == 0 && !s->retired()) ++n;
  }
  return n;
}

std::uint64_t SessionPool::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

}  // namespace kelvo::intercept
