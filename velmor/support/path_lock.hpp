#pragma once
// A reader/writer lock per file, across the threads of this process and, for writers, across
// processes.
//
//   auto guard = files::PathLock::exclusive(registry_path, lock_file_beside(registry_path));
//   ... read, change, replace the file ...                  // released when `guard` goes
//   auto view = files::PathLock::shared(twin_root);         // readers: this process only
//
// In this process there is one WriterFirstMutex per file, keyed by its absolute path (the
// canonical path when the file exists, so every spelling and link names one lock); it lives as
// long as some guard uses it. A waiting writer holds back the readers that come after it, so
// readers that follow one another without pause never starve a save. An exclusive guard then holds flock(2) LOCK_EX on a lock file of
// its own, created on first use and never deleted, so every process locks the same inode
// (locking the data file itself would not do: an atomic replace gives it a new inode each
// time). Shared guards take no file lock: atomic replaces already give readers whole files,
// and a read-only directory still reads. Neither lock is recursive: a thread that holds a
// guard must not ask for another of the same file, not even a reader for a second read guard
// (it would wait behind a writer that waits for its first). Failure to open or lock the lock file
// raises velmor::Error naming it.
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <variant>

#include "velmor/support/writer_first_mutex.hpp"

namespace velmor::files {

// ".<file name>.lock" in the file's directory.
std::filesystem::path lock_file_beside(const std::filesystem::path& file);

class PathLock {
 public:
  static PathLock shared(const std::filesystem::path& file);
  // `lock_file` empty: this process only.
  static PathLock exclusive(const std::filesystem::path& file, const std::filesystem::path& lock_file);

  PathLock(PathLock&& other) noexcept;
  PathLock& operator=(PathLock&& other) noexcept;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock();

 private:
  PathLock() = default;
  void release() noexcept;

  std::shared_ptr<WriterFirstMutex> mutex_;
  std::variant<std::monostate, std::shared_lock<WriterFirstMutex>, std::unique_lock<WriterFirstMutex>> lock_;
  int lock_fd_ = -1;
};

}  // namespace velmor::files
