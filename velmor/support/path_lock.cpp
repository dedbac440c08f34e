#include "velmor/support/path_lock.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "velmor/support/lock_file_wait.hpp"

namespace velmor::files {
namespace fs = std::filesystem;

// What this process's guards of one file share.
struct PathLock::Shared {
  PhaseFairMutex mutex;
  LockFileWait file_wait;  // the writers' wait for the lock file, one writer at a time
};

namespace {

// The one table of per-file locks; weak references, so an entry lives only while in use.
struct Table {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<PathLock::Shared>> entries;
};

std::shared_ptr<PathLock::Shared> shared_of(const fs::path& file) {
  const fs::path absolute = fs::absolute(file).lexically_normal();
  std::error_code ec;
  fs::path key = fs::weakly_canonical(absolute, ec);
  if (ec) key = absolute;
  static Table table;
  std::lock_guard<std::mutex> guard(table.mutex);
  std::shared_ptr<PathLock::Shared> shared = table.entries[key.string()].lock();
  if (!shared) {
    std::erase_if(table.entries, [](const auto& entry) { return entry.second.expired(); });
    shared = std::make_shared<PathLock::Shared>();
    table.entries[key.string()] = shared;
  }
  return shared;
}

}  // namespace

fs::path lock_file_beside(const fs::path& file) {
  return file.parent_path() / std::string(".").append(file.filename().string()).append(".lock");
}

PathLock PathLock::shared(const fs::path& file) {
  PathLock lock;
  lock.shared_ = shared_of(file);
  lock.lock_ = std::shared_lock<PhaseFairMutex>(lock.shared_->mutex);
  return lock;
}

PathLock PathLock::exclusive(const fs::path& file, const fs::path& lock_file) {
  const LockFileWait::Clock::time_point arrival = LockFileWait::Clock::now();
  PathLock lock;
  lock.shared_ = shared_of(file);
  // Another process's write is waited for before this process's readers are held back.
  lock.shared_->mutex.lock_after([&] {
    if (!lock_file.empty())
      // Shares ownership of the entry, so a wait that outlives its caller keeps it in the table.
      lock.lock_fd_ = LockFileWait::lock({lock.shared_, &lock.shared_->file_wait}, lock_file, arrival);
  });
  lock.lock_ = std::unique_lock<PhaseFairMutex>(lock.shared_->mutex, std::adopt_lock);
  return lock;
}

PathLock::PathLock(PathLock&& other) noexcept
    : shared_(std::move(other.shared_)),
      lock_(std::exchange(other.lock_, std::monostate{})),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

PathLock& PathLock::operator=(PathLock&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    lock_ = std::exchange(other.lock_, std::monostate{});
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

PathLock::~PathLock() { release(); }

// The file lock first, then the in-process lock, then the shared entry itself.
void PathLock::release() noexcept {
  if (lock_fd_ >= 0) LockFileWait::unlock(std::exchange(lock_fd_, -1));
  lock_ = std::monostate{};
  shared_.reset();
}

}  // namespace velmor::files
