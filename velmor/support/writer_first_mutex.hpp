#pragma once
// A reader/writer mutex under which a waiting writer holds back every reader that comes after
// it: the writer waits only for the readers already inside, so a steady stream of readers can
// never starve it (std::shared_mutex on glibc lets new readers pass a waiting writer).
//
//   WriterFirstMutex m;
//   std::shared_lock<WriterFirstMutex> read(m);   // or std::unique_lock for a write
//
// Not recursive in either mode: a thread that holds a read lock and asks for another one waits
// behind a writer that waits for it, and so never returns. It meets the standard SharedMutex
// requirements apart from the try_ operations, which nothing here needs.
#include <pthread.h>

namespace velmor::files {

class WriterFirstMutex {
 public:
  WriterFirstMutex();
  ~WriterFirstMutex();
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rwlock_;
};

}  // namespace velmor::files
