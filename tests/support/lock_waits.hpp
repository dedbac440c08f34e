#pragma once
// Threads and processes lined up around a lock, in the order a test wants them to ask for it.
//
//   std::future<void> writer = testkit::start_until_blocked([&] { take_the_lock(); });
//   // the writer now waits for the lock (or has already finished)
//
//   testkit::FileLockedElsewhere other(lock_file);   // another process holds flock LOCK_EX
//   other.release();                                 // (also when `other` goes)
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <future>

namespace velmor::testkit {

// Runs `work` on a thread of its own and returns once that thread has finished or sleeps in the
// kernel (waiting for a lock, say); std::runtime_error when neither happens within a minute.
std::future<void> start_until_blocked(std::function<void()> work);

// A forked process that holds flock(2) LOCK_EX on a file (created if missing) from the
// constructor until release() or destruction.
class FileLockedElsewhere {
 public:
  explicit FileLockedElsewhere(const std::filesystem::path& file);
  ~FileLockedElsewhere();
  FileLockedElsewhere(const FileLockedElsewhere&) = delete;
  FileLockedElsewhere& operator=(const FileLockedElsewhere&) = delete;

  void release();

 private:
  pid_t pid_ = -1;
  int hold_fd_ = -1;  // the child holds the lock until this pipe closes
};

}  // namespace velmor::testkit
