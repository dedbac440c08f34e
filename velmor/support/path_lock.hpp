#pragma once
// A reader/writer lock per file, across the threads of this process and, for writers, across
// processes.
//
//   auto guard = files::PathLock::exclusive(registry_path, lock_file_beside(registry_path));
//   ... read, change, replace the file ...                  // released when `guard` goes
//   auto view = files::PathLock::shared(twin_root);         // readers: this process only
//
// In this process there is one PhaseFairMutex per file, keyed by its absolute path (the canonical
// path when the file exists, so every spelling and link names one lock); it lives as long as some
// guard uses it. Reads and writes take turns as that mutex says (support/phase_fair_mutex.hpp). An
// exclusive guard also holds flock(2) LOCK_EX on a lock file of its own, created on first use and
// never deleted, so every process locks the same inode (locking the data file itself would not do:
// an atomic replace gives it a new inode each time). The writer waits for that file lock once its
// turn among this process's writers has come but before it holds back this process's readers, so a
// write of another process never stalls them (the price: holding the file lock, it then waits for
// the reads already inside, at most one read long, which other processes' writers wait for too);
// and since the holder of the file lock waits only for readers, who hold nothing else, two
// processes cannot deadlock. Shared guards take no file lock: atomic replaces already give readers
// whole files, a read-only directory still reads, and flock, which lets shared holders pass a
// waiting exclusive one, would let other processes' readers starve a save. Neither lock is
// recursive: a thread that holds a guard must not ask for another of the same file, not even a
// reader for a second read guard (phase_fair_mutex.hpp says why).
//
// The wait for the lock file has a bound that starts again whenever the lock changes hands
// (support/lock_file_wait.hpp: 10 s by default, VELMOR_LOCK_WAIT_SECONDS); the wait for this
// process's writers before it has none of its own, each being a write under way here or a wait
// with that bound. Giving up, and failure to open or lock the lock file, raise velmor::Error
// naming the lock file; the guard is then not taken.
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <variant>

#include "velmor/support/phase_fair_mutex.hpp"

namespace velmor::files {

// ".<file name>.lock" in the file's directory.
std::filesystem::path lock_file_beside(const std::filesystem::path& file);

class PathLock {
 public:
  static PathLock shared(const std::filesystem::path& file);
  // `lock_file` empty: this process only.
  static PathLock exclusive(const std::filesystem::path& file, const std::filesystem::path& lock_file);

  struct Shared;  // what this process's guards of one file share

  PathLock(PathLock&& other) noexcept;
  PathLock& operator=(PathLock&& other) noexcept;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock();

 private:
  PathLock() = default;
  void release() noexcept;

  std::shared_ptr<Shared> shared_;
  std::variant<std::monostate, std::shared_lock<PhaseFairMutex>, std::unique_lock<PhaseFairMutex>> lock_;
  int lock_fd_ = -1;
};

}  // namespace velmor::files
