// Lock rules the compiler checks: clang's thread-safety analysis (-Wthread-safety, on in every
// clang build of the store) reads these annotations; other compilers ignore them. A member marked
// GUARDED_BY(m) may be touched only while `m` is held; a function marked REQUIRES(m) may be
// called only while it is held. Where the analysis cannot follow a lock (a section entered in a
// lambda's caller), the function asserts it at run time with assert_held(), which the analysis
// then takes as proof.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TV_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TV_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS TV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tollvane::store::detail {

/// A mutex (std::mutex, std::recursive_mutex), as the analysis sees it.
template <class Native>
class CAPABILITY("mutex") BasicMutex {
  public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    /// The mutex itself, for what the analysis cannot follow (a condition variable's wait).
    Native& native() { return m_; }

  private:
    Native m_;
};
using Mutex = BasicMutex<std::mutex>;

/// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& m_;
};

}  // namespace tollvane::store::detail
