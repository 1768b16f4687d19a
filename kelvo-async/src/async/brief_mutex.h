#pragma once
// A mutex for critical sections of well under a microsecond that many I/O threads take: a
// thread that finds it held spins a little before it sleeps, since the holder is about to let
// go and a sleep and wake-up cost system calls on both sides. Where the platform offers no
// such mutex it is a plain one.
#include <mutex>

#if defined(__GLIBC__)
#include <pthread.h>
#endif

namespace kelvo::async {

#if defined(__GLIBC__)
class BriefMutex {
 public:
  BriefMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~BriefMutex() { pthread_mutex_destroy(&m_); }
  BriefMutex(const BriefMutex&) = delete;
  BriefMutex& operator=(const BriefMutex&) = delete;

  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};
#else
using BriefMutex = std::mutex;
#endif

}  // namespace kelvo::async
