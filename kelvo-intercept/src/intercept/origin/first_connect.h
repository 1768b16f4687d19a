#pragma once
// While a TLS connection to an origin is being opened and it is not known yet whether the
// origin speaks HTTP/2, other requests for it wait for that one instead of opening their own:
// a burst to a new HTTP/2 origin then shares one session. An origin known to answer HTTP/1
// is not waited for again.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "intercept/stream.h"

namespace kelvo::intercept {

class FirstConnects {
 public:
  class Turn;
  // The opener's turn (it must call `Turn::done`), or null after the wait for another
  // opener's connect (or at once when the origin speaks HTTP/1).
  awaitable<std::shared_ptr<Turn>> begin(const std::string& origin, std::chrono::milliseconds limit);

  class Turn {
   public:
    // The connect ended; `http1`: the origin chose HTTP/1, so no one waits for it again.
    void done(bool http1);

   private:
    friend class FirstConnects;
    FirstConnects* owner = nullptr;
    std::string origin;
    bool finished = false;
    std::vector<std::function<void()>> waiters;
  };

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Turn>> pending_;
  std::set<std::string> http1_;
};

}  // namespace kelvo::intercept
