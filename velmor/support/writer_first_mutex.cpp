#include "velmor/support/writer_first_mutex.hpp"

#include <system_error>

namespace velmor::files {

namespace {

void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

}  // namespace

WriterFirstMutex::WriterFirstMutex() {
  pthread_rwlockattr_t attributes;
  check(::pthread_rwlockattr_init(&attributes), "pthread_rwlockattr_init");
  // The non-recursive kind is the one that really prefers writers: with the plain
  // PTHREAD_RWLOCK_PREFER_WRITER_NP glibc still lets readers in while a writer waits.
  ::pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int rc = ::pthread_rwlock_init(&rwlock_, &attributes);
  ::pthread_rwlockattr_destroy(&attributes);
  check(rc, "pthread_rwlock_init");
}

WriterFirstMutex::~WriterFirstMutex() { ::pthread_rwlock_destroy(&rwlock_); }

void WriterFirstMutex::lock() { check(::pthread_rwlock_wrlock(&rwlock_), "pthread_rwlock_wrlock"); }

void WriterFirstMutex::unlock() { ::pthread_rwlock_unlock(&rwlock_); }

void WriterFirstMutex::lock_shared() {
  // EAGAIN (too many readers) is the one failure a correct caller can meet; the others are
  // faults of the caller, reported the same way.
  check(::pthread_rwlock_rdlock(&rwlock_), "pthread_rwlock_rdlock");
}

void WriterFirstMutex::unlock_shared() { ::pthread_rwlock_unlock(&rwlock_); }

}  // namespace velmor::files
