// Lock annotations that Clang's -Wthread-safety checks at compile time (they
// expand to nothing for other compilers), and the mutex and scoped guard
// they describe.
#ifndef AF_THREAD_H
#define AF_THREAD_H

#include <pthread.h>
#include <unistd.h>

#if defined(__clang__)
#define AF_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define AF_THREAD_ANNOTATION(x)
#endif

#define AF_CAPABILITY(x) AF_THREAD_ANNOTATION(capability(x))
#define AF_SCOPED_CAPABILITY AF_THREAD_ANNOTATION(scoped_lockable)
#define AF_GUARDED_BY(x) AF_THREAD_ANNOTATION(guarded_by(x))
#define AF_PT_GUARDED_BY(x) AF_THREAD_ANNOTATION(pt_guarded_by(x))
#define AF_REQUIRES(...) AF_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define AF_EXCLUDES(...) AF_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define AF_ACQUIRE(...) AF_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define AF_RELEASE(...) AF_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define AF_RETURN_CAPABILITY(x) AF_THREAD_ANNOTATION(lock_returned(x))
// For a function whose locking the analysis cannot follow (a lock taken
// only when an argument says so); say why where it is used.
#define AF_NO_THREAD_SAFETY_ANALYSIS AF_THREAD_ANNOTATION(no_thread_safety_analysis)

// A pthread mutex the analysis knows as a lock. Same size and layout as
// the pthread_mutex_t it holds. A lock that is taken spins a little before
// it sleeps: the cache lock is held for a record's copy or for moving a
// batch of records in, a microsecond or so, while a sleep in the kernel
// and the wake-up that ends it cost both threads many times that (at
// stream rate, most of their time).
class AF_CAPABILITY("mutex") af_mutex {
 public:
  af_mutex() { pthread_mutex_init(&m_, nullptr); }
  ~af_mutex() { pthread_mutex_destroy(&m_); }
  af_mutex(const af_mutex&) = delete;
  af_mutex& operator=(const af_mutex&) = delete;

  void lock() AF_ACQUIRE() {
    if (pthread_mutex_trylock(&m_) == 0) return;
    // The spin reads and tries only once the lock looks free: every try is
    // a write that takes the lock's cache line away from the holder, which
    // on another core then waits for it to unlock.
    for (int i = 0; i < spins(); i++) {
      relax();
      if (looks_free() && pthread_mutex_trylock(&m_) == 0) return;
    }
    pthread_mutex_lock(&m_);
  }
  void unlock() AF_RELEASE() { pthread_mutex_unlock(&m_); }

 private:
  // About ten to a hundred microseconds of tries, by the pause's length;
  // none on a single processor, where the holder cannot run meanwhile.
  static int spins() {
    static const int n = sysconf(_SC_NPROCESSORS_ONLN) > 1 ? 2000 : 0;
    return n;
  }
  bool looks_free() const {
#if defined(__GLIBC__)
    return __atomic_load_n(&m_.__data.__lock, __ATOMIC_RELAXED) == 0;
#else
    return true;
#endif
  }
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
  }

  pthread_mutex_t m_;
};

// Holds an af_mutex from its construction to the end of its scope, on every
// way out of it.
class AF_SCOPED_CAPABILITY af_mutex_lock {
 public:
  explicit af_mutex_lock(af_mutex* m) AF_ACQUIRE(m) : m_(m) { m_->lock(); }
  ~af_mutex_lock() AF_RELEASE() { m_->unlock(); }
  af_mutex_lock(const af_mutex_lock&) = delete;
  af_mutex_lock& operator=(const af_mutex_lock&) = delete;

 private:
  af_mutex* m_;
};

#endif
