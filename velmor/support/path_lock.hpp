#pragma once
// A reader/writer lock per file, across the threads of this process and, for writers, across
// processes.
//
//   auto guard = files::PathLock::exclusive(registry_path, lock_file_beside(registry_path));
//   ... read, change, replace the file ...                  // released when `guard` goes
//   auto view = files::PathLock::shared(twin_root);         // readers: this process only
//
// In this process there is one std::shared_mutex per file, keyed by its absolute path (the
// canonical path when the file exists, so every spelling and link names one lock); it lives as
// long as some guard uses it. An exclusive guard then holds flock(2) LOCK_EX on a lock file of
// its own, created on first use and never deleted, so every process locks the same inode
// (locking the data file itself would not do: an atomic replace gives it a new inode each
// time). Shared guards take no file lock: atomic replaces already give readers whole files,
// and a read-only directory still reads. Neither lock is recursive: a thread that holds a
// guard must not ask for another of the same file. Failure to open or lock the lock file
// raises velmor::Error naming it.
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <variant>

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

  std::shared_ptr<std::shared_mutex> mutex_;
  std::variant<std::monostate, std::shared_lock<std::shared_mutex>, std::unique_lock<std::shared_mutex>> lock_;
  int lock_fd_ = -1;
};

}  // namespace velmor::files
