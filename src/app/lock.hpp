// The lock of the application core's parts, annotated so that Clang's
// -Wthread-safety checks that every guarded field is touched only with its
// lock held. Other compilers see a plain std::mutex.
#pragma once

#include <mutex>

#if defined(__clang__)
#define MORVEK_TSA(x) __attribute__((x))
#else
#define MORVEK_TSA(x)
#endif

#define CAPABILITY(x) MORVEK_TSA(capability(x))
#define SCOPED_CAPABILITY MORVEK_TSA(scoped_lockable)
#define GUARDED_BY(x) MORVEK_TSA(guarded_by(x))
#define REQUIRES(...) MORVEK_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) MORVEK_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MORVEK_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) MORVEK_TSA(locks_excluded(__VA_ARGS__))

namespace morvek::app {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// Holds a Mutex for the life of the scope.
class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~Lock() RELEASE() { m_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace morvek::app
