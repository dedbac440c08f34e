#include "velmor/support/path_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "velmor/support/errors.hpp"

namespace velmor::files {
namespace fs = std::filesystem;

namespace {

// The one table of per-file mutexes; weak references, so a mutex lives only while in use.
struct Table {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<PhaseFairMutex>> entries;
};

std::shared_ptr<PhaseFairMutex> mutex_of(const fs::path& file) {
  const fs::path absolute = fs::absolute(file).lexically_normal();
  std::error_code ec;
  fs::path key = fs::weakly_canonical(absolute, ec);
  if (ec) key = absolute;
  static Table table;
  std::lock_guard<std::mutex> guard(table.mutex);
  std::shared_ptr<PhaseFairMutex> mutex = table.entries[key.string()].lock();
  if (!mutex) {
    std::erase_if(table.entries, [](const auto& entry) { return entry.second.expired(); });
    mutex = std::make_shared<PhaseFairMutex>();
    table.entries[key.string()] = mutex;
  }
  return mutex;
}

// flock(2) LOCK_EX on `lock_file`, waiting for it; the descriptor holds the lock.
int lock_file_exclusively(const fs::path& lock_file) {
  // Read-only suffices for flock, so a user who may read a shared directory's lock file may lock it.
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw Error("cannot open lock file '" + lock_file.string() + "': " + std::strerror(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    throw Error("cannot lock '" + lock_file.string() + "': " + std::strerror(err));
  }
  return fd;
}

}  // namespace

fs::path lock_file_beside(const fs::path& file) {
  return file.parent_path() / std::string(".").append(file.filename().string()).append(".lock");
}

PathLock PathLock::shared(const fs::path& file) {
  PathLock lock;
  lock.mutex_ = mutex_of(file);
  lock.lock_ = std::shared_lock<PhaseFairMutex>(*lock.mutex_);
  return lock;
}

PathLock PathLock::exclusive(const fs::path& file, const fs::path& lock_file) {
  PathLock lock;
  lock.mutex_ = mutex_of(file);
  // Another process's write is waited for before this process's readers are held back.
  lock.mutex_->lock_after([&] {
    if (!lock_file.empty()) lock.lock_fd_ = lock_file_exclusively(lock_file);
  });
  lock.lock_ = std::unique_lock<PhaseFairMutex>(*lock.mutex_, std::adopt_lock);
  return lock;
}

PathLock::PathLock(PathLock&& other) noexcept
    : mutex_(std::move(other.mutex_)),
      lock_(std::exchange(other.lock_, std::monostate{})),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

PathLock& PathLock::operator=(PathLock&& other) noexcept {
  if (this != &other) {
    release();
    mutex_ = std::move(other.mutex_);
    lock_ = std::exchange(other.lock_, std::monostate{});
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

PathLock::~PathLock() { release(); }

// The file lock first, then the in-process lock, then the mutex itself.
void PathLock::release() noexcept {
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
  lock_ = std::monostate{};
  mutex_.reset();
}

}  // namespace velmor::files
